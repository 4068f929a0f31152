/*
 * Helpers shared by the portable and the POSIX halves of the file I/O module
 * (file/fileIO.h). Not for use outside it.
 */
#ifndef QV_FILE_FILEIOINT_H
#define QV_FILE_FILEIOINT_H

#include "file/fileIO.h"

/* ENOENT, EACCES, EEXIST, EFBIG, ENOSPC, ENAMETOOLONG and EDQUOT have codes of their own; the rest FILEIO_ERROR. */
FileIOResult FileIOErrnoToResult(int error);

#endif
