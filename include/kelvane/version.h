/*
 * kelvane/version.h - the project's version, the one place it is written.
 * The module's MODULE_VERSION, the library's soname, the pkg-config and
 * CMake package versions and kelvanectl --version all come from here.
 * Valid C and C++, in the kernel and in user space; includes nothing.
 */
#ifndef KELVANE_VERSION_H
#define KELVANE_VERSION_H

#define KELVANE_VERSION_MAJOR 0
#define KELVANE_VERSION_MINOR 9
#define KELVANE_VERSION_PATCH 0
#define KELVANE_VERSION_STRING "0.9.0"
#define KELVANE_VERSION_NUMBER ((KELVANE_VERSION_MAJOR << 16) | (KELVANE_VERSION_MINOR << 8) | KELVANE_VERSION_PATCH)

#endif /* KELVANE_VERSION_H */
