// The composition root of mailserver: the one place that knows every subsystem, and gives the
// kernel their start-up and shutdown steps and the module installers in their fixed order.
// Main thread only, before the server starts.
#pragma once

// Replaces the kernel's step and installer lists with the whole server's.
void RegisterMailServerParts();

// The program's body: registers the parts, makes the web page registries and runs the server.
int RunMailServer();
