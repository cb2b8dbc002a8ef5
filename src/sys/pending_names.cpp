// Placeholder until name services land; removed when the real calls arrive.
#include "kivwinntlib.h"

extern "C" {
kiv_hostent *kiv_emu_gethostbyname(const char *, char *) { return nullptr; }
kiv_servent *kiv_emu_getservbyname(const char *, const char *, char *) { return nullptr; }
kiv_passwd *kiv_emu_getpwnam(const char *, char *) { return nullptr; }
kiv_group *kiv_emu_getgrnam(const char *, char *) { return nullptr; }
kiv_group *kiv_emu_getgrgid(int, char *) { return nullptr; }
}
