// Started by the engine tests: loads the runtime library (through a small library of its own
// that reports what it sees) after an optional step that makes the engine build fail, and
// prints the report.
//   engine_probe squat LIBRARY   an engine with the id "gost" is in OpenSSL's list first
//   engine_probe unload LIBRARY  the engine is dropped as at unload, then asked for
#define OPENSSL_SUPPRESS_DEPRECATED
#include <dlfcn.h>
#include <openssl/engine.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool squat = std::strcmp(argv[1], "squat") == 0;
  if (squat) {
    ENGINE* other = ENGINE_new();
    if (other == nullptr || !ENGINE_set_id(other, "gost") || !ENGINE_set_name(other, "squatter") || !ENGINE_add(other)) return 3;
    ENGINE_free(other);
  }
  void* library = dlopen(argv[2], RTLD_NOW);
  if (library == nullptr) {
    std::printf("dlopen: %s\n", dlerror());
    return 4;
  }
  using report_t = void (*)(int);
  auto report = reinterpret_cast<report_t>(dlsym(library, "kst_gost_probe_report"));
  if (report == nullptr) return 5;
  report(squat ? 0 : 1);
  return 0;
}
