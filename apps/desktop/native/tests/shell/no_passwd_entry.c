/* Preloaded into a program under test: the user database has no entry for
   anyone, as for a uid that a container or a service runs without one. */
#include <pwd.h>
#include <stddef.h>

int getpwuid_r(uid_t uid, struct passwd* entry, char* buffer, size_t size, struct passwd** found) {
  (void)uid;
  (void)entry;
  (void)buffer;
  (void)size;
  *found = NULL;
  return 0;
}

struct passwd* getpwuid(uid_t uid) {
  (void)uid;
  return NULL;
}
