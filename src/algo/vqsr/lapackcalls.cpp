/*
 * Resolves three LAPACK routines at run time and forwards calls to them. The first call fills one
 * shared table, and later calls only read it. A failed load is stored there as text and thrown by
 * require, so a wrapper throws before it could reach a null pointer.
 */
#include "algo/vqsr/lapackcalls.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

#ifndef KORV_LAPACK_SONAME
#define KORV_LAPACK_SONAME "liblapack.so.3"
#endif

namespace lapack {
namespace {

using Dgetrf = void (*)(const int*, const int*, double*, const int*, int*, int*);
using Dgetri = void (*)(const int*, double*, const int*, const int*, double*, const int*, int*);
using Dpotrf = void (*)(const char*, const int*, double*, const int*, int*);

struct Routines {
  Dgetrf dgetrf = nullptr;
  Dgetri dgetri = nullptr;
  Dpotrf dpotrf = nullptr;
  std::string failure;
};

const Routines& routines() {
  static Routines r;
  static std::once_flag once;
  // The lambda records a failure instead of throwing it: an exception leaving call_once would keep
  // the flag unset, and the next call would load again.
  std::call_once(once, [] {
    // Kept loaded for the life of the process.
    void* lib = dlopen(KORV_LAPACK_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      // dlerror may return null, and building a string from null is undefined, hence the fallback
      // text.
      const char* why = dlerror();
      r.failure = std::string("cannot load the LAPACK library ") + KORV_LAPACK_SONAME + ": " + (why ? why : "unknown cause");
      return;
    }
    r.dgetrf = reinterpret_cast<Dgetrf>(dlsym(lib, "dgetrf_"));
    r.dgetri = reinterpret_cast<Dgetri>(dlsym(lib, "dgetri_"));
    r.dpotrf = reinterpret_cast<Dpotrf>(dlsym(lib, "dpotrf_"));
    // One missing symbol fails the whole table, so no caller meets a half-filled one.
    if (!r.dgetrf || !r.dgetri || !r.dpotrf) {
      r.failure = std::string("the LAPACK library ") + KORV_LAPACK_SONAME + " lacks dgetrf_, dgetri_ or dpotrf_";
    }
  });
  return r;
}

}  // namespace

void require() {
  const Routines& r = routines();
  if (!r.failure.empty()) throw std::runtime_error(r.failure);
}

void dgetrf(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info) {
  require();
  routines().dgetrf(m, n, a, lda, ipiv, info);
}

void dgetri(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork, int* info) {
  require();
  routines().dgetri(n, a, lda, ipiv, work, lwork, info);
}

void dpotrf(const char* uplo, const int* n, double* a, const int* lda, int* info) {
  require();
  routines().dpotrf(uplo, n, a, lda, info);
}

}  // namespace lapack
