// Data sets. So far only the data-set file classes' initialisation hook exists.
#pragma once

class VDataSetFileClass {
public:
    // First initialisation hook: registers the file-stored data-set classes.
    static void initAll();
    static void retireAll();
};
