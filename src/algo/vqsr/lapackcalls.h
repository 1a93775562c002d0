// The three LAPACK routines the Gaussian mixture model needs, loaded from the system's LAPACK
// the first time one is called. Linked at start-up, LAPACK with BLAS and the Fortran run-time
// cost every run of the driver about two milliseconds of loading and relocation, and only the
// variant recalibration uses them.
#pragma once

namespace lapack {

// Loads the library and its three routines once; throws std::runtime_error naming the library
// and the loader's cause where it cannot. Every routine below calls it first.
void require();

void dgetrf(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork, int* info);
void dpotrf(const char* uplo, const int* n, double* a, const int* lda, int* info);

}  // namespace lapack
