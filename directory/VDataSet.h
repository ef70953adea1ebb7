// Data sets: the initialisation and retirement hooks that register the file-stored data-set
// classes.
#pragma once

class VDataSetFileClass {
public:
    // First initialisation hook: registers the file-stored data-set classes.
    static void initAll();
    static void retireAll();
};
