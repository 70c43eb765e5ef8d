/*
 * notes.h - the platform layer's public interface.
 *
 * Keldor's programs reach the mail and document server only through this
 * header: C functions named as the server's operations are named, returning
 * 16-bit STATUS values (0 is success; callers mask with 0x3FFF before testing
 * or looking a status up with OSLoadString).
 *
 * The declarations are written from what Keldor's callers need; behind them
 * databases are SQLite files, event queues and status lines live in POSIX
 * shared memory, attachments are objects in the database's object store.
 *
 * Thread safety: every function may be called from any thread. Handles are
 * process-wide; one handle must not be used by two threads at once.
 *
 * Data directory: every database path is relative to the data directory
 * (NotesInitExtended: $KELDOR_DATA or the current directory), case-insensitive,
 * and accepts '\' and '/'. Paths that leave the data directory are refused.
 */
#ifndef KELDOR_PLATFORM_NOTES_H
#define KELDOR_PLATFORM_NOTES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define NOTES_API __attribute__((visibility("default")))
#define NOTES_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define NOTES_API
#define NOTES_PRINTF(fmt, args)
#endif

/* A status the caller must look at; one ignored on purpose is written down
 * as a (void) cast, which C++ accepts for [[nodiscard]]. */
#if defined(__cplusplus)
#define NOTES_STATUS [[nodiscard]] STATUS
#elif defined(__GNUC__)
#define NOTES_STATUS __attribute__((warn_unused_result)) STATUS
#else
#define NOTES_STATUS STATUS
#endif

/* ---------------------------------------------------------------- types */

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int BOOL;
typedef uint16_t STATUS;
typedef double NUMBER;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define MAXWORD 0xFFFFu
#define MAXDWORD 0xFFFFFFFFu
#define MAXPATH 256          /* path buffers, terminator included */
#define MAXUSERNAME 256      /* user name buffers, terminator included */
#define MAXDOMAINNAME 32     /* mail domain buffers, terminator included */
#define MAXSPRINTF 256

/* Handles: small process-wide numbers, 0 is "no handle". */
typedef DWORD DHANDLE;
typedef DHANDLE HANDLE;
typedef DHANDLE DBHANDLE;
typedef DHANDLE NOTEHANDLE;
typedef DHANDLE FORMULAHANDLE;
#define NULLHANDLE ((DHANDLE)0)

typedef DWORD NOTEID;

/* A point in time: 64-bit count of 1/100 s since 1970-01-01 00:00 UTC,
 * Innards[0] the low word, Innards[1] the high word. All zero: no time. */
typedef struct {
  DWORD Innards[2];
} TIMEDATE;

typedef TIMEDATE DBID;

/* Universal ID of a note: four 32-bit words in storage order. */
typedef struct {
  TIMEDATE File;
  TIMEDATE Note;
} UNID;

/* Originator ID: the first 16 bytes are the universal ID. */
typedef struct {
  TIMEDATE File;
  TIMEDATE Note;
  DWORD Sequence;
  TIMEDATE SequenceTime;
} ORIGINATORID;
typedef ORIGINATORID OID;

typedef struct {
  TIMEDATE ID;          /* replica ID */
  WORD Flags;
  WORD CutoffInterval;
  TIMEDATE Cutoff;
} DBREPLICAINFO;

/* Position of an item or an item value inside an open note. */
typedef struct {
  DHANDLE pool;   /* the note handle */
  DWORD block;    /* the item's serial number; bit 31 set: its value */
} BLOCKID;
#define NULLBLOCKID_POOL NULLHANDLE
#define ISNULLBLOCKID(b) ((b).pool == NULLHANDLE)

/* ------------------------------------------------------- status values */

#define NOERROR 0
#define ERR_MASK 0x3FFF
#define ERR(s) ((STATUS)((s) & ERR_MASK))

#define ERR_INVALID_HANDLE      0x0103 /* handle not open or of the wrong kind */
#define ERR_BAD_PARAM           0x0104 /* an argument is not acceptable */
#define ERR_MEMORY              0x0107 /* out of memory */
#define ERR_NOT_INITIALIZED     0x0109 /* the platform was not initialised */
#define ERR_FILE_NOT_FOUND      0x0190 /* database or file does not exist */
#define ERR_PATH_OUTSIDE        0x0191 /* path leaves the data directory */
#define ERR_NOT_A_DATABASE      0x0192 /* file is not one of our databases */
#define ERR_DB_DAMAGED          0x0193 /* database is damaged */
#define ERR_DB_EXISTS           0x0194 /* database already exists */
#define ERR_IO                  0x0195 /* file input/output failed */
#define ERR_SERVER_NOT_REACHABLE 0x0196 /* another server was named */
#define ERR_DB_BUSY             0x0197 /* database stayed locked */
#define ERR_ITEM_NOT_FOUND      0x0222 /* 546: no such item; ends item walks */
#define ERR_NOTE_NOT_FOUND      0x0223 /* no such note */
#define ERR_CONFLICT            0x0225 /* note changed by another writer */
#define ERR_NOTE_LOCKED         0x0226 /* note locked by another live process */
#define ERR_NOT_TEXT            0x0227 /* item is not text */
#define ERR_NOT_OBJECT          0x0228 /* item is not a file attachment */
#define ERR_ATTACH_SOURCE       0x0229 /* file to attach cannot be read */
#define ERR_OBJECT_MISSING      0x022A /* attachment object missing */
#define ERR_ITEM_TOO_LARGE      0x022B /* value larger than an item may be */
#define ERR_LIST_INDEX          0x022C /* list entry out of range */
#define ERR_HOOK_REFUSED        0x022E /* 558: change refused by a note hook */
#define ERR_HOOK_NOT_LOADED     0x022F /* a hook named in NSF_HOOKS cannot be loaded */
#define ERR_FORMULA_COMPILE     0x0230 /* formula not understood */
#define ERR_NO_USER             0x0250 /* no user name for this process */
#define ERR_NO_RECIPIENTS       0x0260 /* memo has no recipients */
#define ERR_MAIL_NOT_OPEN       0x0261 /* mail file could not be opened */
#define ERR_QUEUE_NOT_FOUND     0x1501 /* event queue not allocated */
#define ERR_QUEUE_FULL          0x1502 /* event queue full */
#define ERR_QUEUE_OWNED         0x1503 /* queue owned by another live process */
#define ERR_EVENT_TOO_LARGE     0x1504 /* event data too long */
#define ERR_QUEUE_EMPTY         0x1505 /* 5381: no event waiting */
#define ERR_SHARED_MEMORY       0x1506 /* shared segment unavailable */
#define ERR_NO_SLOT             0x1507 /* no free slot in a shared table */

/* -------------------------------------------------------- data types */

#define TYPE_ERROR        0x0000
#define TYPE_COMPOSITE    0x0001  /* rich-text records */
#define TYPE_OBJECT       0x0003  /* file object of an attachment */
#define TYPE_NUMBER       0x0300  /* 8-byte double */
#define TYPE_TIME         0x0400  /* 8-byte TIMEDATE */
#define TYPE_TEXT         0x0500  /* 1280: text, no terminator */
#define TYPE_TEXT_LIST    0x0501  /* WORD count, WORD lengths[count], texts */
#define TYPE_INVALID_OR_UNKNOWN 0xFFFF

/* Item flags */
#define ITEM_SIGN         0x0001
#define ITEM_SEAL         0x0002
#define ITEM_SUMMARY      0x0004
#define ITEM_READWRITERS  0x0020
#define ITEM_NAMES        0x0040
#define ITEM_PROTECTED    0x0200
#define ITEM_READERS      0x0400

/* Note classes */
#define NOTE_CLASS_DOCUMENT 0x0001
#define NOTE_CLASS_INFO     0x0002
#define NOTE_CLASS_FORM     0x0004
#define NOTE_CLASS_ALL      0x7FFF

/* NSFNoteGetInfo / NSFNoteSetInfo members */
#define _NOTE_DB       0  /* DBHANDLE */
#define _NOTE_ID       1  /* NOTEID */
#define _NOTE_OID      2  /* ORIGINATORID */
#define _NOTE_CLASS    3  /* WORD */
#define _NOTE_MODIFIED 4  /* TIMEDATE */
#define _NOTE_FLAGS    7  /* WORD */

/* NSFNoteUpdate flags */
#define UPDATE_FORCE      0x0001  /* store even if another writer changed it */
#define UPDATE_NOREVISION 0x0100  /* keep the revision history as it is */
#define UPDATE_NOCOMMIT   0x0200  /* committed and seen at once, but not waited
                                     for on the disk: a machine crash may take
                                     it back, with what came after it only */
#define UPDATE_DELETED    0x8000  /* (hook argument only) the note is deleted */

/* NSFNoteOpen flags */
#define OPEN_SUMMARY 0x0001

/* Database classes for NSFDbCreate */
#define DBCLASS_NOTEFILE 0xFF00

/* Attachment encodings: the low byte selects compression */
#define COMPRESS_NONE 0
#define COMPRESS_LZ 2     /* the platform's own compressed form */
#define HOST_MASK 0x0F00
#define HOST_LOCAL 0x0700

/* -------------------------------------------------------- process */

/* Initialise the platform: data directory from $KELDOR_DATA or the current
 * directory, user from $KELDOR_USER or the server name of notes.ini; loads
 * the note hooks named in NSF_HOOKS (a bare name is looked for in the
 * notes.ini setting NSF_HOOK_DIR, beside the program, in ../lib relative to
 * it, beside the platform library and in the install libdir). When a named
 * hook cannot be loaded the platform does not start: ERR_HOOK_NOT_LOADED,
 * the reason on standard error and in the server log. Must be called once
 * before anything. */
NOTES_API NOTES_STATUS NotesInitExtended(int argc, char** argv);
/* Initialise for a given data directory and user (NULL: as above). */
NOTES_API NOTES_STATUS NotesInitDataDir(const char* dataDir, const char* userName);
/* End the platform: calls HookTerm of loaded hooks, closes what is open. */
NOTES_API void NotesTerm(void);
/* Absolute path of the data directory, without trailing '/'. */
NOTES_API const char* OSGetDataDirectory(void);

/* Program string table (the add-in's own strings, e.g. 13056..13058);
 * OSLoadString and AddInSetStatus/AddInLogMessage look here first. */
typedef struct {
  WORD id;
  const char* text;
} OS_STRING_ENTRY;
NOTES_API void OSRegisterStrings(const OS_STRING_ENTRY* entries, WORD count);

/* The program's entry, called by the platform's start-up (libnotes_main). */
STATUS AddInMain(DHANDLE hModule, int argc, char* argv[]);

/* -------------------------------------------------------- databases */

NOTES_API NOTES_STATUS NSFDbCreate(const char* path, WORD dbClass, BOOL force);
NOTES_API NOTES_STATUS NSFDbOpen(const char* path, DBHANDLE* rethDB);
NOTES_API NOTES_STATUS NSFDbClose(DBHANDLE hDB);
NOTES_API NOTES_STATUS NSFDbDelete(const char* path);
NOTES_API NOTES_STATUS NSFDbGetBuildVersion(DBHANDLE hDB, WORD* retVersion);
NOTES_API NOTES_STATUS NSFDbSetBuildVersion(DBHANDLE hDB, WORD version);
NOTES_API NOTES_STATUS NSFDbIDGet(DBHANDLE hDB, DBID* retDbID);
NOTES_API NOTES_STATUS NSFDbReplicaInfoGet(DBHANDLE hDB, DBREPLICAINFO* retInfo);
/* Title of the database ("" when none); bounded by bufLen. */
NOTES_API NOTES_STATUS NSFDbTitleGet(DBHANDLE hDB, char* retTitle, WORD bufLen);
NOTES_API NOTES_STATUS NSFDbTitleSet(DBHANDLE hDB, const char* title);
/* Canonical path as opened, '\' separators; each buffer MAXPATH (either may be NULL). */
NOTES_API NOTES_STATUS NSFDbPathGet(DBHANDLE hDB, char* retCanonicalPath, char* retExpandedPath);
NOTES_API NOTES_STATUS NSFDbGenerateOID(DBHANDLE hDB, ORIGINATORID* retOID);
NOTES_API NOTES_STATUS NSFDbGetNoteInfo(DBHANDLE hDB, NOTEID noteID, ORIGINATORID* retOID,
                                  TIMEDATE* retModified, WORD* retNoteClass);
/* Copy a note into another database as a new note. The identities are
 * accepted for compatibility and may be NULL. */
NOTES_API NOTES_STATUS NSFDbCopyNote(DBHANDLE hSrcDB, DBID* srcDbID, TIMEDATE* srcReplicaID,
                               NOTEID srcNoteID, DBHANDLE hDstDB, DBID* dstDbID,
                               TIMEDATE* dstReplicaID, NOTEID* retNewNoteID,
                               WORD* retNoteClass);
/* Stored size of an object in the object store. */
NOTES_API NOTES_STATUS NSFDbGetObjectSize(DBHANDLE hDB, DWORD objectID, WORD objectType,
                                    DWORD* retSize, WORD* retClass, WORD* retPrivileges);

/* -------------------------------------------------------- notes */

NOTES_API NOTES_STATUS NSFNoteCreate(DBHANDLE hDB, NOTEHANDLE* rethNote);
NOTES_API NOTES_STATUS NSFNoteOpen(DBHANDLE hDB, NOTEID noteID, WORD openFlags, NOTEHANDLE* rethNote);
NOTES_API NOTES_STATUS NSFNoteOpenByUNID(DBHANDLE hDB, const UNID* unid, WORD openFlags,
                                   NOTEHANDLE* rethNote);
NOTES_API NOTES_STATUS NSFNoteClose(NOTEHANDLE hNote);
/* Store the whole note in one transaction after asking the note hooks. */
NOTES_API NOTES_STATUS NSFNoteUpdate(NOTEHANDLE hNote, WORD updateFlags);
NOTES_API NOTES_STATUS NSFNoteDelete(DBHANDLE hDB, NOTEID noteID, WORD updateFlags);
/* Deletes every note of the ID table in one transaction, after asking the
   note hooks of each: one refusal, or one note not found, deletes none. */
NOTES_API NOTES_STATUS NSFDbDeleteNotes(DBHANDLE hDB, DHANDLE hTable, WORD updateFlags);
/* Returns once every update of the database committed so far, by any
   process, is on the disk, those stored with UPDATE_NOCOMMIT included. */
NOTES_API NOTES_STATUS NSFDbMakeDurable(DBHANDLE hDB);
NOTES_API void NSFNoteGetInfo(NOTEHANDLE hNote, WORD member, void* retValue);
NOTES_API void NSFNoteSetInfo(NOTEHANDLE hNote, WORD member, const void* value);
/* TRUE when the note is signed or sealed; either output may be NULL. */
NOTES_API BOOL NSFNoteIsSignedOrSealed(NOTEHANDLE hNote, BOOL* retSigned, BOOL* retSealed);
/* Readiness: ERR_NOTE_LOCKED while another live process holds the note's lock. */
NOTES_API NOTES_STATUS NSFNoteCheck(NOTEHANDLE hNote);
NOTES_API NOTES_STATUS NSFNoteLock(NOTEHANDLE hNote);
NOTES_API NOTES_STATUS NSFNoteUnlock(NOTEHANDLE hNote);

/* -------------------------------------------------------- items */

/* First item named `name` (nameLen bytes). ERR_ITEM_NOT_FOUND when none.
 * Outputs may be NULL. The value BLOCKID addresses the value block: its
 * 2-byte data type, then the data; valueLength counts both. */
NOTES_API NOTES_STATUS NSFItemInfo(NOTEHANDLE hNote, const char* name, WORD nameLen,
                             BLOCKID* retItem, WORD* retDataType, BLOCKID* retValue,
                             DWORD* retValueLength);
/* Next item after prevItem named `name`; name NULL (or nameLen 0) walks every item. */
NOTES_API NOTES_STATUS NSFItemInfoNext(NOTEHANDLE hNote, BLOCKID prevItem, const char* name,
                                 WORD nameLen, BLOCKID* retItem, WORD* retDataType,
                                 BLOCKID* retValue, DWORD* retValueLength);
/* Name, flags, type and value of the item at a position. The name is
 * terminated and cut to nameBufLen-1 bytes; retNameLen gets its full length. */
NOTES_API NOTES_STATUS NSFItemQuery(NOTEHANDLE hNote, BLOCKID item, char* retName, WORD nameBufLen,
                              WORD* retNameLen, WORD* retFlags, WORD* retDataType,
                              BLOCKID* retValue, DWORD* retValueLength);
/* Text of an item (a text list: entries joined by ";", a number as "%g").
 * Copies at most bufLen-1 bytes, always terminated; returns the bytes copied. */
NOTES_API WORD NSFItemGetText(NOTEHANDLE hNote, const char* name, char* retBuf, WORD bufLen);
NOTES_API WORD NSFItemGetTextListEntries(NOTEHANDLE hNote, const char* name);
NOTES_API WORD NSFItemGetTextListEntry(NOTEHANDLE hNote, const char* name, WORD entry,
                                       char* retBuf, WORD bufLen);
NOTES_API BOOL NSFItemGetNumber(NOTEHANDLE hNote, const char* name, NUMBER* retNumber);
NOTES_API BOOL NSFItemGetTime(NOTEHANDLE hNote, const char* name, TIMEDATE* retTime);
/* Replace (or create) a text item; textLen MAXWORD: strlen(text). */
NOTES_API NOTES_STATUS NSFItemSetText(NOTEHANDLE hNote, const char* name, const char* text, WORD textLen);
NOTES_API NOTES_STATUS NSFItemSetNumber(NOTEHANDLE hNote, const char* name, const NUMBER* number);
NOTES_API NOTES_STATUS NSFItemSetTime(NOTEHANDLE hNote, const char* name, const TIMEDATE* time);
/* Replace (or create) a text list item from `count` texts. */
NOTES_API NOTES_STATUS NSFItemSetTextList(NOTEHANDLE hNote, const char* name, const char* const* texts,
                                    WORD count);
/* Append an item; the value is the data without its type word. */
NOTES_API NOTES_STATUS NSFItemAppend(NOTEHANDLE hNote, WORD itemFlags, const char* name, WORD nameLen,
                               WORD dataType, const void* value, DWORD valueLen);
/* Delete every item of that name; ERR_ITEM_NOT_FOUND when there is none. */
NOTES_API NOTES_STATUS NSFItemDelete(NOTEHANDLE hNote, const char* name, WORD nameLen);
NOTES_API NOTES_STATUS NSFItemDeleteByBLOCKID(NOTEHANDLE hNote, BLOCKID item);

/* Address of a value block inside an open note (valid until the item is
 * deleted or the note closed); NULL for a bad BLOCKID. */
NOTES_API void* OSLockBlock(BLOCKID block);
NOTES_API void OSUnlockBlock(BLOCKID block);

/* -------------------------------------------------------- attachments */

/* File object of a "$File" item, little-endian byte form behind the type
 * word: object type at 0 (0 = file), object ID at 2, name length at 6,
 * compression at 10, file size at 16, the name from 36 (not terminated). */
#define OBJECT_FILE 0
#define FILEOBJECT_SIZE 36
#define ATTACH_ITEM_NAME "$File"

NOTES_API NOTES_STATUS NSFNoteExtractFile(NOTEHANDLE hNote, BLOCKID item, const char* fileName,
                                    void* decryptionKey);
/* Attach a file as an item (normally "$File"); the attachment's name is
 * the base name of originalPathName (both '/' and '\' end a directory). */
NOTES_API NOTES_STATUS NSFNoteAttachFile(NOTEHANDLE hNote, const char* itemName, WORD itemNameLen,
                                   const char* pathName, const char* originalPathName,
                                   WORD encoding);
NOTES_API NOTES_STATUS NSFNoteDetachFile(NOTEHANDLE hNote, BLOCKID item);
/* Appends the attachment item `item` of hFrom to hTo, its object with it as
 * it is stored (compressed or not, in pieces): stored with hTo, in hTo's
 * database. On failure hTo is left as it was. */
NOTES_API NOTES_STATUS NSFNoteCopyAttachment(NOTEHANDLE hFrom, BLOCKID item, NOTEHANDLE hTo);

/* -------------------------------------------------------- formulas, search */

NOTES_API NOTES_STATUS NSFFormulaCompile(const char* formulaName, WORD formulaNameLen,
                                   const char* formulaText, WORD formulaTextLen,
                                   FORMULAHANDLE* rethFormula, WORD* retFormulaLength,
                                   STATUS* retCompileError, WORD* retCompileErrorLine,
                                   WORD* retCompileErrorColumn, WORD* retCompileErrorOffset,
                                   WORD* retCompileErrorLength);

/* Search flags */
#define SEARCH_SUMMARY  0x0002  /* hand the summary buffer to the action routine */
#define SEARCH_FILETYPE 0x0004  /* search the files of a directory; the class mask is a file type */
/* File types for SEARCH_FILETYPE */
#define FILE_DBANY     0x0004   /* databases of any kind */
#define FILE_RECURSE   0x2000   /* descend into subdirectories */
#define FILE_NOUPDIRS  0x4000   /* no parent-directory entries */
#define FILE_DIRS      0x8000   /* list subdirectories too */
/* Match flags */
#define SE_FMATCH 0x01

typedef struct {
  TIMEDATE File;
  TIMEDATE Note;
  NOTEID NoteID;
} GLOBALINSTANCEID;

typedef struct {
  GLOBALINSTANCEID ID;
  ORIGINATORID OriginatorID;
  WORD NoteClass;
  BYTE SERetFlags;
  BYTE Privileges;
  WORD SummaryLength;
} SEARCH_MATCH;

/* Summary buffer: ITEM_TABLE, then Items ITEM headers, then for each item
 * its name and its value (value with its 2-byte type word). */
typedef struct {
  WORD Length;
  WORD Items;
} ITEM_TABLE;
typedef struct {
  WORD NameLength;
  WORD ValueLength;
} ITEM;

typedef STATUS (*NSFSEARCHPROC)(void* param, SEARCH_MATCH* match, ITEM_TABLE* summary);

NOTES_API NOTES_STATUS NSFSearch(DBHANDLE hDB, FORMULAHANDLE hFormula, const char* viewTitle,
                           WORD searchFlags, WORD noteClassMask, const TIMEDATE* since,
                           NSFSEARCHPROC actionRoutine, void* param, TIMEDATE* retUntil);

/* -------------------------------------------------------- ID tables */

NOTES_API NOTES_STATUS IDCreateTable(DWORD alignment, DHANDLE* rethTable);
NOTES_API NOTES_STATUS IDDestroyTable(DHANDLE hTable);
NOTES_API NOTES_STATUS IDInsert(DHANDLE hTable, DWORD id, BOOL* retInserted);
NOTES_API DWORD IDEntries(DHANDLE hTable);
typedef STATUS (*IDENUMERATEPROC)(void* param, DWORD id);
NOTES_API NOTES_STATUS IDEnumerate(DHANDLE hTable, IDENUMERATEPROC routine, void* param);

/* -------------------------------------------------------- memory */

NOTES_API NOTES_STATUS OSMemAlloc(WORD blockType, DWORD size, DHANDLE* rethMem);
NOTES_API NOTES_STATUS OSMemRealloc(DHANDLE hMem, DWORD newSize);
/* Frees any memory-like handle: blocks, lists, ID tables, formulas, events. */
NOTES_API NOTES_STATUS OSMemFree(DHANDLE hMem);
NOTES_API NOTES_STATUS OSMemGetSize(DHANDLE hMem, DWORD* retSize);
NOTES_API void* OSLockObject(DHANDLE hMem);
NOTES_API BOOL OSUnlockObject(DHANDLE hMem);

/* -------------------------------------------------------- lists */

/* A list: WORD count, WORD lengths[count], then the texts; with the data
 * type prefix, a TYPE_TEXT_LIST word comes first. */
typedef struct {
  WORD ListEntries;
} LIST;

NOTES_API NOTES_STATUS ListAllocate(WORD entries, WORD textSize, BOOL prefixDataType,
                              DHANDLE* rethList, void** retpList, WORD* retListSize);
NOTES_API NOTES_STATUS ListAddEntry(DHANDLE hList, BOOL prefixDataType, WORD* pListSize,
                              WORD entryNumber, const char* text, WORD textSize);
NOTES_API WORD ListGetNumEntries(const void* pList, BOOL prefixDataType);
NOTES_API NOTES_STATUS ListGetText(const void* pList, BOOL prefixDataType, WORD entryNumber,
                             char** retTextPointer, WORD* retTextLength);

/* -------------------------------------------------------- text, time, env */

/* Text of a status (masked) or of a registered program string; the module
 * handle is ignored. Cut to bufLen-1, terminated; returns its length. */
NOTES_API WORD OSLoadString(DHANDLE hModule, STATUS stringID, char* retBuf, WORD bufLen);

#define OS_TRANSLATE_NATIVE_TO_LMBCS 0
#define OS_TRANSLATE_LMBCS_TO_NATIVE 1
/* Copy within outLen-1 bytes, never splitting a UTF-8 character; terminated.
 * Returns the bytes written. */
NOTES_API WORD OSTranslate(WORD mode, const char* in, WORD inLen, char* out, WORD outLen);

/* A notes.ini setting; FALSE (and "") when it is not set. */
NOTES_API BOOL OSGetEnvironmentString(const char* name, char* retValue, WORD bufLen);
NOTES_API long OSGetEnvironmentLong(const char* name);
/* Write a setting to notes.ini (replacing it; NULL value removes it). */
NOTES_API NOTES_STATUS OSSetEnvironmentVariable(const char* name, const char* value);

NOTES_API void OSCurrentTIMEDATE(TIMEDATE* retTime);

/* Formats for ConvertTIMEDATEToText; a NULL format means date and time. */
#define TDFMT_FULL 0
#define TDFMT_CPARTIAL 1
#define TTFMT_FULL 0
#define TZFMT_NEVER 0
#define TSFMT_DATETIME 2
#define TSFMT_DATE 0
#define TSFMT_TIME 1
typedef struct {
  BYTE Date;
  BYTE Time;
  BYTE Zone;
  BYTE Structure;
} TFMT;
/* Local time as "DD.MM.YYYY HH:MM:SS" (date and/or time per the format). */
NOTES_API NOTES_STATUS ConvertTIMEDATEToText(const void* intlFormat, const TFMT* textFormat,
                                       const TIMEDATE* time, char* retText, WORD bufLen,
                                       WORD* retTextLen);

/* "server!!path" into retPath (MAXPATH); port may be NULL or "". */
NOTES_API NOTES_STATUS OSPathNetConstruct(const char* port, const char* server, const char* file,
                                    char* retPath);

/* The name the process runs under (MAXUSERNAME buffer). */
NOTES_API NOTES_STATUS SECKFMGetUserName(char* retUserName);

/* -------------------------------------------------------- on-disk records */

/* Record types for the ODS calls. */
#define _WORD 1
#define _DWORD 2
#define _TIMEDATE 10
#define _ORIGINATORID 11
#define _OBJECT_DESCRIPTOR 20
#define _FILEOBJECT 21
#define _CDPARAGRAPH 30
#define _CDPABDEFINITION 31
#define _CDPABREFERENCE 32
#define _CDTEXT 33

/* In-memory forms of the records (the byte forms are little-endian and
 * packed, ODSLength bytes long). */
typedef struct {
  WORD ObjectType;
  DWORD RRV;                  /* object ID */
} OBJECT_DESCRIPTOR;

typedef struct {
  OBJECT_DESCRIPTOR Header;
  WORD FileNameLength;
  WORD HostType;
  WORD CompressionType;
  WORD FileAttributes;
  WORD Flags;
  DWORD FileSize;
  TIMEDATE FileCreated;
  TIMEDATE FileModified;
} FILEOBJECT;

/* Rich-text record headers: a signature word and a length (of the whole
 * record including the header). */
#define SIG_CD_PARAGRAPH 0x0081
#define SIG_CD_PABDEFINITION 0x0082
#define SIG_CD_PABREFERENCE 0x0083
#define SIG_CD_TEXT 0x0085

typedef struct {
  WORD Signature;
  WORD Length;
} BSIG;

typedef struct {
  BSIG Header;
} CDPARAGRAPH;

#define MAXTABS 20
typedef struct {
  BSIG Header;
  WORD PABID;
  WORD JustifyMode;
  WORD LineSpacing;
  WORD ParagraphSpacingBefore;
  WORD ParagraphSpacingAfter;
  WORD LeftMargin;
  WORD RightMargin;
  WORD FirstLineLeftMargin;
  WORD Tabs;
  short Tab[MAXTABS];
  WORD Flags;
} CDPABDEFINITION;

typedef struct {
  BSIG Header;
  WORD PABID;
} CDPABREFERENCE;

/* Font: face (low byte), attributes (next), colour, point size. */
typedef struct {
  BYTE Face;
  BYTE Attrib;
  BYTE Color;
  BYTE PointSize;
} FONTID;
#define FONT_FACE_SWISS 1
#define ISBOLD 0x01
#define ISITALIC 0x02
#define ISUNDERLINE 0x04
#define NOTES_COLOR_RED 2
#define NOTES_COLOR_BLUE 4

typedef struct {
  BSIG Header;   /* Length: this header plus the text length (unpadded) */
  FONTID FontID;
} CDTEXT;

/* Bytes of a record type in its stored form. */
NOTES_API WORD ODSLength(WORD type);
/* Read `iterations` records from *ppSrc into pDest, advancing *ppSrc. */
NOTES_API void ODSReadMemory(const void** ppSrc, WORD type, void* pDest, WORD iterations);
/* Write `iterations` records from pSrc to *ppDest, advancing *ppDest. */
NOTES_API void ODSWriteMemory(void** ppDest, WORD type, const void* pSrc, WORD iterations);

/* -------------------------------------------------------- event queues */

#define EVT_UNKNOWN 0
#define EVT_MISC 6          /* the event type Keldor posts */
#define SEV_NORMAL 5        /* the severity Keldor posts */
#define EVENT_DATA_OFFSET 292   /* event data inside a block from EventQueueGet */
#define MAXEVENTDATA 1024       /* largest event data */
#define MAXQUEUENAME 64

/* Queues live in shared memory per data directory: at most 16 queues of
 * notes.ini EventQueueCapacity events each (default 1024, read when the
 * segment is made). Only the owner takes events, frees the queue and
 * registers requests for it; anyone may put.
 * The block from EventQueueGet: WORD type at 0, WORD severity at 2,
 * TIMEDATE time at 4 (the put time when none was given), WORD format at 12,
 * WORD data length at 14, DWORD putter pid at 16, DWORD serial at 20, the
 * originating server (terminated) at 24, the segment's generation (two
 * DWORDs, low first) at 280 -- a serial names one event only together with
 * it -- and the data at EVENT_DATA_OFFSET.
 * The owner's last taken event stays with the queue as taken, not yet done,
 * until the owner's next EventQueueGet (or EventQueueFree) acknowledges it.
 * When the queue is taken over after its owner died, that event is handed
 * out again first, with the same serial: an event is delivered at least
 * once, so a task must tell an event it has done from one it has not. */

/* Allocate (take ownership of) a queue; a queue left by a dead owner is
 * taken over with its events. ERR_QUEUE_OWNED while a live process owns it. */
NOTES_API NOTES_STATUS EventQueueAlloc(const char* queueName);
NOTES_API void EventQueueFree(const char* queueName);
NOTES_API NOTES_STATUS EventQueuePut(const char* queueName, const char* originatingServer,
                               WORD eventType, WORD severity, const TIMEDATE* eventTime,
                               WORD formatType, WORD dataLength, const void* data);
/* Take the oldest event: a memory handle whose block holds the event
 * header and, from EVENT_DATA_OFFSET, the data. ERR_QUEUE_EMPTY when none. */
NOTES_API NOTES_STATUS EventQueueGet(const char* queueName, DHANDLE* rethEvent);
NOTES_API NOTES_STATUS EventRegisterEventRequest(WORD eventType, WORD severity,
                                           const char* queueName, const char* destName);
NOTES_API NOTES_STATUS EventDeregisterEventRequest(WORD eventType, WORD severity,
                                             const char* queueName);
/* Events waiting in a queue (not counting its owner's last taken event)
 * and the queue's capacity; ERR_QUEUE_NOT_FOUND when it is not allocated.
 * Either output may be NULL. Anyone may ask. */
NOTES_API NOTES_STATUS EventQueueDepth(const char* queueName, DWORD* retCount, DWORD* retCapacity);
/* Where the oldest waiting event stands in the queue's ring: it moves on
 * with every take, so a putter waiting for room in a full queue can tell a
 * queue whose owner takes events from one that is stuck. Anyone may ask;
 * ERR_QUEUE_NOT_FOUND when the queue is not allocated. */
NOTES_API NOTES_STATUS EventQueueFront(const char* queueName, DWORD* retFront);
NOTES_API NOTES_STATUS EventGetDestName(WORD eventType, WORD severity, const char* queueName,
                                  char* retDestName, WORD bufLen);

/* -------------------------------------------------------- server tasks */

/* Server log: keldor.log in the data directory, one "DD.MM.YYYY HH:MM:SS
 * text" line per message (line breaks become blanks). The server and its
 * tasks print each line on standard output as well (the server console);
 * other programs (client tools) never get log lines on standard output.
 * Idle calls wait up to notes.ini AddInIdleWait ms (default 250). */

/* Marks this process as the server or one of its tasks: its standard output
 * is the server console, where server log lines are shown too. The task
 * start-up (libnotes_main) calls it before the platform starts. */
NOTES_API void AddInUseConsole(void);

/* Status line and server log by program string number (e.g. 13058 "%s"). */
NOTES_API void AddInSetStatus(WORD stringID, ...);
NOTES_API void AddInLogMessage(WORD stringID, STATUS additional, ...);
NOTES_API void AddInSetStatusText(const char* text);
NOTES_API void AddInLogMessageText(const char* format, STATUS additional, ...) NOTES_PRINTF(1, 3);
NOTES_API void AddInQueryDefaults(DHANDLE* retModule, DHANDLE* retStatusLine);
NOTES_API void AddInSetDefaults(DHANDLE module, DHANDLE statusLine);
NOTES_API DHANDLE AddInCreateStatusLine(const char* taskName);
NOTES_API void AddInDeleteStatusLine(DHANDLE statusLine);
NOTES_API void AddInSetStatusLine(DHANDLE statusLine, const char* text);
/* Non-zero once the task is asked to stop. Waits briefly for an event on a
 * queue this process owns or a stop request before it answers. The first
 * call of a task the server started tells the server the task has come up
 * (it then counts a later crash as one of a healthy task). */
NOTES_API BOOL AddInIdle(void);
/* The call made once per idle pass; waits like AddInIdle, answers nothing. */
NOTES_API void OSPreemptOccasionally(void);

/* For the server: the tasks running in this data directory and stop
 * requests to them. A task is a process with a status line; its name is the
 * status line's task name (the program name for the default line). */
#define MAXTASKNAME 64
#define MAXSTATUSTEXT 256
typedef struct {
  DWORD pid;
  char taskName[MAXTASKNAME];
  char statusText[MAXSTATUSTEXT];
} ADDIN_TASK_INFO;
/* Status lines of running tasks: fills up to maxTasks entries (retTasks may
 * be NULL) and answers how many there are. */
NOTES_API WORD AddInListTasks(ADDIN_TASK_INFO* retTasks, WORD maxTasks);
/* Ask every running task of that name (case-insensitive) to stop: its next
 * AddInIdle answers non-zero. Answers the number of tasks asked. */
NOTES_API WORD AddInRequestStop(const char* taskName);
/* The same for one process; ERR_BAD_PARAM when it does not run here. */
NOTES_API NOTES_STATUS AddInRequestStopProcess(DWORD pid);

/* -------------------------------------------------------- mail */

/* Header item codes for MailAddHeaderItem */
#define MAIL_SENDTO_ITEM_NUM 0
#define MAIL_COPYTO_ITEM_NUM 1
#define MAIL_FROM_ITEM_NUM 2
#define MAIL_SUBJECT_ITEM_NUM 3
#define MAIL_COMPOSEDDATE_ITEM_NUM 4
#define MAIL_POSTEDDATE_ITEM_NUM 5
#define MAIL_BODY_ITEM_NUM 6
#define MAIL_FORM_ITEM_NUM 11
#define MAIL_DELIVERYPRIORITY_ITEM_NUM 14
#define MAIL_FROMDOMAIN_ITEM_NUM 19
#define MAIL_RETURNRECEIPT_ITEM_NUM 23

/* Open the mail file of that name; NULL or "" opens the router's mail.box. */
NOTES_API NOTES_STATUS MailOpenMessageFile(const char* fileName, DBHANDLE* rethFile);
NOTES_API NOTES_STATUS MailCloseMessageFile(DBHANDLE hFile);
NOTES_API NOTES_STATUS MailCreateMessage(DBHANDLE hFile, NOTEHANDLE* rethMessage);
NOTES_API NOTES_STATUS MailAddHeaderItem(NOTEHANDLE hMessage, WORD itemCode, const void* value,
                                   WORD valueLength);
/* Header item from a list handle (ListAllocate with the type prefix). */
NOTES_API NOTES_STATUS MailAddHeaderItemByHandle(NOTEHANDLE hMessage, WORD itemCode, DHANDLE hValue,
                                           WORD valueLength, WORD flags);
NOTES_API NOTES_STATUS MailAddRecipientsItem(NOTEHANDLE hMessage, DHANDLE hRecipients, WORD size);
NOTES_API NOTES_STATUS MailCreateBodyItem(DHANDLE* rethBodyItem, DWORD* retBodyItemLength);
NOTES_API NOTES_STATUS MailAppendBodyItemLine(DHANDLE hBodyItem, DWORD* pBodyItemLength,
                                        const char* text, WORD textLength);
/* Store the body lines as the memo's "Body" text item (lines joined by "\n"). */
NOTES_API NOTES_STATUS MailAddBodyItem(NOTEHANDLE hMessage, DHANDLE hBodyItem, DWORD bodyItemLength,
                                 const char* fileName);
/* Hand the memo to the router: store it in mail.box (through the hooks). */
NOTES_API NOTES_STATUS MailTransferMessageLocal(NOTEHANDLE hMessage);
NOTES_API NOTES_STATUS MailCloseMessage(NOTEHANDLE hMessage);
/* The mail domain (notes.ini Domain), bounded by bufLen. */
NOTES_API NOTES_STATUS MailGetDomain(char* retDomain, WORD bufLen);

#ifdef __cplusplus
}
#endif

#endif /* KELDOR_PLATFORM_NOTES_H */
