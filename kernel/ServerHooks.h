// The kernel subsystems whose start-up and shutdown calls the server body makes, where they are
// built beside the server body; each call is made once its header is in the tree.
#pragma once

#if __has_include("kernel/VDNR.h")
#include "kernel/VDNR.h"
// Lets the server body call the start-up and shutdown functions of six subsystems without knowing
// which of them are in the tree. For each one, __has_include looks for the header and sets a macro
// to 1, or to 0 further down; the inline wrapper then either forwards to the subsystem's static
// method or has an empty body. Callers therefore need no conditionals of their own.
#define PELUM_HAS_DNR 1
#endif
#if __has_include("kernel/VIPLists.h")
#include "kernel/VIPLists.h"
#define PELUM_HAS_IP_LISTS 1
#endif
#if __has_include("kernel/VSNMP.h")
#include "kernel/VSNMP.h"
#define PELUM_HAS_SNMP 1
#endif
#if __has_include("kernel/VGeneralSettings.h")
#include "kernel/VGeneralSettings.h"
#define PELUM_HAS_GENERAL_SETTINGS 1
#endif
#if __has_include("kernel/VExternalPrograms.h")
#include "kernel/VExternalPrograms.h"
#define PELUM_HAS_EXTERNAL_PROGRAMS 1
#endif
#if __has_include("kernel/VListener.h")
#include "kernel/VListener.h"
#define PELUM_HAS_LISTENER 1
#endif

#ifndef PELUM_HAS_DNR
// The macro is defined either way, so the wrappers can test its value with #if.
#define PELUM_HAS_DNR 0
#endif
#ifndef PELUM_HAS_IP_LISTS
#define PELUM_HAS_IP_LISTS 0
#endif
#ifndef PELUM_HAS_SNMP
#define PELUM_HAS_SNMP 0
#endif
#ifndef PELUM_HAS_GENERAL_SETTINGS
#define PELUM_HAS_GENERAL_SETTINGS 0
#endif
#ifndef PELUM_HAS_EXTERNAL_PROGRAMS
#define PELUM_HAS_EXTERNAL_PROGRAMS 0
#endif
#ifndef PELUM_HAS_LISTENER
#define PELUM_HAS_LISTENER 0
#endif

// The wrappers are inline because the header may be included by several source files, which must
// all see the same set of subsystem headers to get identical definitions.
inline void DNRInit()
{
#if PELUM_HAS_DNR
    VDNR::init();
#endif
}
inline void DNRStop()
{
#if PELUM_HAS_DNR
    VDNR::stop();
#endif
}
inline void DNRRetire()
{
#if PELUM_HAS_DNR
    VDNR::retire();
#endif
}
inline void IPListsInit()
{
#if PELUM_HAS_IP_LISTS
    VIPLists::init();
#endif
}
inline void IPListsRetire()
{
#if PELUM_HAS_IP_LISTS
    VIPLists::retire();
#endif
}
inline void SNMPInit()
{
#if PELUM_HAS_SNMP
    VSNMP::init();
#endif
}
inline void SNMPRetire()
{
#if PELUM_HAS_SNMP
    VSNMP::retire();
#endif
}
inline void GeneralSettingsInit()
{
#if PELUM_HAS_GENERAL_SETTINGS
    VGeneralSettings::init();
#endif
}
inline void GeneralSettingsRetire()
{
#if PELUM_HAS_GENERAL_SETTINGS
    VGeneralSettings::retire();
#endif
}
inline void ListenersInit()
{
#if PELUM_HAS_LISTENER
    VListener::init();
#endif
}
inline void ListenersRetire()
{
#if PELUM_HAS_LISTENER
    VListener::retire();
#endif
}
