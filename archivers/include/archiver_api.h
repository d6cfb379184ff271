/*
 * The calling convention shared by the three archiver libraries (libunlha32.so, libcab32.so,
 * lib7-zip32.so) and the program that loads them.
 *
 * Every library exports the same set of functions, each name made of the library's prefix
 * (Unlha, Cab, SevenZip) and a common suffix. Texts are NUL-terminated UTF-8 strings; window
 * handles, modes and sizes are 32-bit integers. Nothing here depends on Qt or on the program.
 */
#ifndef TAVRO_ARCHIVER_API_H
#define TAVRO_ARCHIVER_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ARC_EXPORT __attribute__((visibility("default")))
#else
#define ARC_EXPORT
#endif

/* Owner window handle: kept for the calling convention; the libraries never use it as a window. */
typedef int32_t ARC_HWND;
/* Archive handle returned by the Open functions; 0 means failure. */
typedef uintptr_t HARC;

/* Size of the report buffer the caller passes to a command call. */
#define ARC_OUTPUT_BUFFER_SIZE 15000
/* Check mode the program passes to the Check functions. */
#define ARC_CHECK_MODE 1
/* Open mode the program passes to the Open functions. */
#define ARC_OPEN_MODE 0x00400001u

#define ARC_FNAME_MAX 512

/* The listing record filled by FindFirst / FindNext: a 560-byte block with fixed offsets. */
typedef struct EntryInfo {
    uint32_t dwOriginalSize;   /*   0: original size of the entry */
    uint32_t dwCompressedSize; /*   4: compressed size */
    uint32_t dwCRC;            /*   8: CRC */
    uint32_t uFlag;            /*  12: flag */
    uint32_t uOSType;          /*  16: operating-system type */
    uint16_t wRatio;           /*  20: compression ratio in tenths of a percent */
    uint16_t wDate;            /*  22: MS-DOS date */
    uint16_t wTime;            /*  24: MS-DOS time */
    char szFileName[ARC_FNAME_MAX + 1]; /* 26: name with its folder path, NUL-terminated */
    char dummy1[3];            /* 539: reserved */
    char szAttribute[8];       /* 542: attribute text */
    char szMode[8];            /* 550: mode text (method) */
    char padding[2];           /* 558: up to the 560-byte block */
} EntryInfo;

#ifdef __cplusplus
static_assert(sizeof(EntryInfo) == 560, "EntryInfo must be a 560-byte block");
static_assert(offsetof(EntryInfo, dwOriginalSize) == 0);
static_assert(offsetof(EntryInfo, dwCompressedSize) == 4);
static_assert(offsetof(EntryInfo, dwCRC) == 8);
static_assert(offsetof(EntryInfo, uFlag) == 12);
static_assert(offsetof(EntryInfo, uOSType) == 16);
static_assert(offsetof(EntryInfo, wRatio) == 20);
static_assert(offsetof(EntryInfo, wDate) == 22);
static_assert(offsetof(EntryInfo, wTime) == 24);
static_assert(offsetof(EntryInfo, szFileName) == 26);
static_assert(offsetof(EntryInfo, dummy1) == 539);
static_assert(offsetof(EntryInfo, szAttribute) == 542);
static_assert(offsetof(EntryInfo, szMode) == 550);
static_assert(offsetof(EntryInfo, padding) == 558);
#else
_Static_assert(sizeof(EntryInfo) == 560, "EntryInfo must be a 560-byte block");
#endif

/*
 * Result codes of the command functions. 0 is success. FindFirst / FindNext return 0 when the
 * record was filled and -1 when there is no further entry.
 */
#define ARC_OK 0
#define ARC_END_OF_LIST (-1)
#define ARC_ERROR_DISK_SPACE 0x8005        /* not enough disk space */
#define ARC_ERROR_READ_ONLY 0x8006         /* read-only file already exists */
#define ARC_ERROR_USER_SKIP 0x8007         /* skipped on request */
#define ARC_ERROR_UNKNOWN_TYPE 0x8008      /* unknown archive or entry type */
#define ARC_ERROR_METHOD 0x8009            /* compression method not supported */
#define ARC_ERROR_PASSWORD_FILE 0x800A     /* wrong or missing password */
#define ARC_ERROR_VERSION 0x800B           /* archive needs a newer version */
#define ARC_ERROR_FILE_CRC 0x800C          /* data CRC mismatch */
#define ARC_ERROR_FILE_OPEN 0x800D         /* cannot open a file while extracting */
#define ARC_ERROR_MORE_FRESH 0x800E        /* a newer file already exists */
#define ARC_ERROR_NOT_EXIST 0x800F         /* file does not exist */
#define ARC_ERROR_ALREADY_EXIST 0x8010     /* file already exists */
#define ARC_ERROR_TOO_MANY_FILES 0x8011    /* too many files */
#define ARC_ERROR_MAKEDIRECTORY 0x8012     /* cannot create a folder */
#define ARC_ERROR_CANNOT_WRITE 0x8013      /* write error */
#define ARC_ERROR_HUFFMAN_CODE 0x8014      /* broken Huffman code (LZH) */
#define ARC_ERROR_COMMENT_HEADER 0x8015    /* broken comment header (LZH) */
#define ARC_ERROR_HEADER_CRC 0x8016        /* header CRC error */
#define ARC_ERROR_HEADER_BROKEN 0x8017     /* broken header */
#define ARC_ERROR_ARC_FILE_OPEN 0x8018     /* cannot open the archive file */
#define ARC_ERROR_NOT_ARC_FILE 0x8019      /* not an archive */
#define ARC_ERROR_CANNOT_READ 0x801A       /* read error */
#define ARC_ERROR_FILE_STYLE 0x801B        /* archive structure not valid */
#define ARC_ERROR_COMMAND_NAME 0x801C      /* illegal command or switch */
#define ARC_ERROR_MORE_HEAP_MEMORY 0x801D  /* out of memory */
#define ARC_ERROR_ENOUGH_MEMORY 0x801E     /* out of memory */
#define ARC_ERROR_ALREADY_RUNNING 0x801F   /* library busy */
#define ARC_ERROR_USER_CANCEL 0x8020       /* stopped by the caller's progress callback */
#define ARC_ERROR_HARC_ISNOT_OPENED 0x8021 /* FindFirst without OpenArchive */
#define ARC_ERROR_NOT_SEARCH_MODE 0x8022   /* FindNext without FindFirst */
#define ARC_ERROR_NOT_SUPPORT 0x8023       /* function not supported */
#define ARC_ERROR_TIME_STAMP 0x8024        /* illegal date or time */
#define ARC_ERROR_TMP_OPEN 0x8025          /* cannot open the work (temporary) file */
#define ARC_ERROR_LONG_FILE_NAME 0x8026    /* path too long */
#define ARC_ERROR_ARC_READ_ONLY 0x8027     /* archive is read-only */
#define ARC_ERROR_SAME_NAME_FILE 0x8028    /* same name already in the archive */
#define ARC_ERROR_NOT_FIND_ARC_FILE 0x8029 /* archive not found */
#define ARC_ERROR_SHARING 0x8030           /* a source file could not be opened (in use) */
#define ARC_ERROR_NOT_FIND_FILE 0x8031     /* no file matched */

/*
 * Following and stopping a command.
 *
 * A caller registers a progress callback with P##SetProgressCallback. The registration is per
 * thread: it applies to every command function call (P) made later on the same thread, until
 * that thread registers another callback or NULL (which removes it). Other threads are not
 * affected, and a thread that never registered gets no calls.
 *
 * During a command the library calls the callback on the thread that called the command,
 * never on another one and never two at a time:
 *   - when an entry starts (so at least once per entry; when a command compresses on several
 *     threads at once, a call names one of the entries in work and comes every 50 ms),
 *   - while an entry's data is read: after a block of it (64 KiB to 1 MiB, see each
 *     library's page) has been read or decoded, but not more often than every 50 ms,
 *   - once at the end of a command that completed, with bytesDone equal to bytesTotal (the
 *     answer to this last call is not used: the work is done).
 * bytesTotal is fixed before the first call: the bytes of the source files that an add or
 * update will read, or the unpacked bytes of the entries that a test or an extraction will
 * decode. bytesDone counts the bytes read (or decoded) so far and never decreases.
 * workTotal and workDone count the same way in units of expected effort: where a library knows
 * that some data costs its method more or less time per byte than other data (data already
 * compressed, text, the start of every file), it weighs each byte and file accordingly; else
 * they equal bytesTotal and bytesDone. An estimate of the time left is best made from them.
 *
 * The callback answers ARC_PROGRESS_CONTINUE (0) to go on or ARC_PROGRESS_STOP (any other
 * value) to stop the command. A stopped command returns ARC_ERROR_USER_CANCEL, removes its
 * temporary file, and leaves an archive that existed before the call exactly as it was (an
 * extraction keeps the files it had finished and removes the one it was writing). The
 * callback must not call the library's command function.
 */
typedef struct ArcProgress {
    const char* entryName; /* the entry being worked on (UTF-8, never NULL; "" before the first) */
    uint64_t bytesDone;    /* bytes read or decoded so far */
    uint64_t bytesTotal;   /* bytes the whole command will read or decode */
    uint32_t entriesDone;  /* entries finished */
    uint32_t entriesTotal; /* entries the command will work on */
    uint64_t workDone;     /* expected effort of what is done, in the library's units */
    uint64_t workTotal;    /* expected effort of the whole command, in the same units */
} ArcProgress;

#define ARC_PROGRESS_CONTINUE 0
#define ARC_PROGRESS_STOP 1

typedef int (*ArcProgressCallback)(const ArcProgress* progress, void* userData);

/* The function set, declared once per prefix. */
#define ARC_DECLARE_LIBRARY(P)                                                                     \
    ARC_EXPORT int P(ARC_HWND hwnd, const char* cmdLine, char* output, uint32_t outputSize);      \
    ARC_EXPORT int P##CheckArchive(const char* archivePath, int mode);                            \
    ARC_EXPORT int P##GetFileCount(const char* archivePath);                                       \
    ARC_EXPORT HARC P##OpenArchive(ARC_HWND hwnd, const char* archivePath, uint32_t mode);         \
    ARC_EXPORT int P##FindFirst(HARC harc, const char* pattern, EntryInfo* info);                  \
    ARC_EXPORT int P##FindNext(HARC harc, EntryInfo* info);                                        \
    ARC_EXPORT int P##CloseArchive(HARC harc);                                                     \
    ARC_EXPORT uint16_t P##GetVersion(void);                                                      \
    ARC_EXPORT int P##SetProgressCallback(ArcProgressCallback callback, void* userData);

ARC_DECLARE_LIBRARY(Unlha)
ARC_DECLARE_LIBRARY(Cab)
ARC_DECLARE_LIBRARY(SevenZip)

/* The LZH library's two mode switches; the program turns both on once at start. */
ARC_EXPORT int UnlhaSetBackGroundMode(int mode);
ARC_EXPORT int UnlhaSetCursorMode(int mode);

/* Function pointer types, for callers that load the libraries at run time. */
typedef int (*ArcCommandFn)(ARC_HWND, const char*, char*, uint32_t);
typedef int (*ArcCheckArchiveFn)(const char*, int);
typedef int (*ArcGetFileCountFn)(const char*);
typedef HARC (*ArcOpenArchiveFn)(ARC_HWND, const char*, uint32_t);
typedef int (*ArcFindFirstFn)(HARC, const char*, EntryInfo*);
typedef int (*ArcFindNextFn)(HARC, EntryInfo*);
typedef int (*ArcCloseArchiveFn)(HARC);
typedef uint16_t (*ArcGetVersionFn)(void);
typedef int (*ArcSetModeFn)(int);
typedef int (*ArcSetProgressCallbackFn)(ArcProgressCallback, void*);

#ifdef __cplusplus
}
#endif

#endif
