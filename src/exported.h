// The names that leave the shared library. The library is built with hidden
// visibility, so test and benchmark hooks, and the C++ internals, stay out of
// its symbol table: R reaches the hooks through the registration table in
// init.cpp, and other native code can only bind to what is marked here. No R
// in here, so that the numerical core can mark its own routines.
#pragma once

#if defined(_WIN32)
// A DLL exports what src/quorvex-win.def lists.
#define QUORVEX_EXPORT
#else
#define QUORVEX_EXPORT __attribute__((visibility("default")))
#endif
