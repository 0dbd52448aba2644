/* The agent development kit as a native application sees it (plain C, usable from C and C++).
 *
 * The application calls getZIZ with the table version it was built against and its kit argument items
 * ("key=value"), receives a table of function pointers and calls them from any of its threads, each with the
 * agent handle of the table (table->agent) as first argument. After fork the child calls reinitializeZIZ on
 * the table it inherited; at the end releaseZIZ frees table and agent.
 *
 * A table is a block of machine words: the version (int32, written last), a reserved int32 (0), the agent
 * handle and the function slots of the version. On 32-bit x86 the sizes are those the kit always had:
 * 0x30005 80 bytes, 0x30006 84, 0x40000 148, 0x40100 156, 0x60300 160; slots beyond a version's last one
 * are 0.
 *
 * Every function accepts a null or stale handle (nothing is done, -1 where an int is returned) and copies
 * every text or byte array it is given before it returns; texts with a length are read up to that length or
 * their first NUL, whichever comes first, and at most 0x7FFF bytes. No function lets an exception reach the
 * caller. */
#ifndef QV_TECHNOLOGY_SDK_ZIZ_H
#define QV_TECHNOLOGY_SDK_ZIZ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef QV_CORE_EXPORT
#define QV_CORE_EXPORT __attribute__((visibility("default")))
#endif

/* Table versions. */
#define QV_ZIZ_VERSION_30005 0x30005
#define QV_ZIZ_VERSION_30006 0x30006
#define QV_ZIZ_VERSION_40000 0x40000
#define QV_ZIZ_VERSION_40100 0x40100
#define QV_ZIZ_VERSION_60300 0x60300

/* Size of a binary trace tag. */
#define QV_ZIZ_TAG_SIZE 30

/* Type codes of a kit value. */
#define QV_ZIZ_NONE 0
#define QV_ZIZ_BOOLEAN 1
#define QV_ZIZ_BYTE 2
#define QV_ZIZ_WCHAR 3
#define QV_ZIZ_DOUBLE 4
#define QV_ZIZ_FLOAT 5
#define QV_ZIZ_INT32 6
#define QV_ZIZ_INT64 7
#define QV_ZIZ_INT16 8
#define QV_ZIZ_STRING 17
#define QV_ZIZ_CHAR 19

/* One captured value (argument, return value or exception text). A string is its pointer, its CCSID (0 means
 * 367) and its length in bytes; capture_text takes the pointer only (NUL-terminated, CCSID 367). On 32-bit
 * x86 the value is at offset 4, the CCSID at 8 and the length at 12. */
typedef struct QvZIZValue {
    int32_t type;
    union {
        int32_t booleanValue; /* nonzero = true */
        int8_t byteValue;
        int32_t wcharValue; /* not captured */
        double doubleValue;
        float floatValue;
        int32_t int32Value;
        int64_t int64Value;
        int16_t int16Value;
        int8_t charValue;
        struct {
            const char* text;
            int16_t ccsid;
            int32_t length;
        } stringValue;
    } value;
} QvZIZValue;

typedef intptr_t QvZIZHandle;

/* The functions of the tables. Texts are const char*; lengths are byte counts; CCSIDs are passed as words
 * of which the low 16 bits count. */
typedef int32_t (*QvZIZGetMethodIdText)(QvZIZHandle, const char* methodName, const char* sourceFile,
                                        int32_t line, const char* apiName);
typedef int32_t (*QvZIZGetMethodIdTextArtificial)(QvZIZHandle, const char* methodName, const char* sourceFile,
                                                  int32_t line, const char* apiName, int32_t artificial);
typedef int32_t (*QvZIZGetMethodIdEx)(QvZIZHandle, const char* methodName, int32_t methodNameLength,
                                      int32_t methodNameCcsid, const char* sourceFile,
                                      int32_t sourceFileLength, int32_t sourceFileCcsid, int32_t line,
                                      const char* apiName, int32_t apiNameLength, int32_t apiNameCcsid);
typedef int32_t (*QvZIZGetMethodIdExArtificial)(QvZIZHandle, const char* methodName, int32_t methodNameLength,
                                                int32_t methodNameCcsid, const char* sourceFile,
                                                int32_t sourceFileLength, int32_t sourceFileCcsid,
                                                int32_t line, const char* apiName, int32_t apiNameLength,
                                                int32_t apiNameCcsid, int32_t artificial);
typedef int32_t (*QvZIZGetSerialNo)(QvZIZHandle, int32_t methodId, int32_t entryPoint);
typedef int32_t (*QvZIZEnter)(QvZIZHandle, int32_t methodId, int32_t serialNo);
typedef void (*QvZIZExit)(QvZIZHandle, int32_t methodId, int32_t serialNo);
typedef void (*QvZIZCapture)(QvZIZHandle, int32_t serialNo, const QvZIZValue* value);
typedef void (*QvZIZExceptionThrow)(QvZIZHandle, int32_t methodId, const char* message,
                                    const char* throwableClass);
typedef void (*QvZIZExceptionThrowEx)(QvZIZHandle, int32_t methodId, const char* message,
                                      int32_t messageLength, int32_t messageCcsid, const char* throwableClass,
                                      int32_t throwableClassLength, int32_t throwableClassCcsid);
typedef void (*QvZIZCustomLog)(QvZIZHandle, int32_t methodId, const char* loggerName, int32_t level,
                               const char* message);
typedef void (*QvZIZCustomLogEx)(QvZIZHandle, int32_t methodId, const char* loggerName,
                                 int32_t loggerNameLength, int32_t loggerNameCcsid, int32_t level,
                                 const char* message, int32_t messageLength, int32_t messageCcsid);
typedef void (*QvZIZLog)(QvZIZHandle, const char* text, int32_t level);
typedef void (*QvZIZExitWithException)(QvZIZHandle, int32_t methodId, int32_t serialNo, const char* text);
typedef void (*QvZIZTestNode)(QvZIZHandle, int32_t methodId, int32_t serialNo, const char* first,
                              const char* second, const char* third);
typedef void (*QvZIZLinkClient)(QvZIZHandle, int32_t synchronous, const unsigned char* tag);
typedef void (*QvZIZLinkClientFromString)(QvZIZHandle, int32_t synchronous, const char* tag);
typedef void (*QvZIZLinkClientByCustomTag)(QvZIZHandle, int32_t synchronous, const unsigned char* bytes,
                                           int32_t count);
typedef int32_t (*QvZIZGetTagAsString)(QvZIZHandle, char* buffer, int32_t size);
typedef int32_t (*QvZIZSetTagFromString)(QvZIZHandle, const char* tag);
typedef int32_t (*QvZIZSetCustomTag)(QvZIZHandle, const unsigned char* bytes, int32_t count);
typedef int32_t (*QvZIZGetTag)(QvZIZHandle, unsigned char* buffer, int32_t size);
typedef int32_t (*QvZIZSetTag)(QvZIZHandle, const unsigned char* tag);
typedef int32_t (*QvZIZGetTagSize)(QvZIZHandle);
typedef void (*QvZIZServerPath)(QvZIZHandle);
typedef int32_t (*QvZIZTagToString)(QvZIZHandle, const unsigned char* tag, char* buffer, int32_t size);
typedef int32_t (*QvZIZStringToTag)(QvZIZHandle, const char* tag, unsigned char* buffer, int32_t size);
typedef int32_t (*QvZIZIsTagValid)(QvZIZHandle, const unsigned char* tag);

/* Tables 0x30005 (ends before isTagValid: 80 bytes on 32-bit x86) and 0x30006 (84 bytes). */
typedef struct QvZIZTable3 {
    int32_t version;
    int32_t reserved;
    QvZIZHandle agent;
    QvZIZGetMethodIdText getMethodId;
    QvZIZGetSerialNo getSerialNo;
    QvZIZEnter enter;
    QvZIZExit exit;
    QvZIZCapture captureText;
    QvZIZExceptionThrow exceptionThrow;
    QvZIZCustomLog customLog;
    QvZIZLinkClient linkClientTrellway;
    QvZIZLinkClientFromString linkClientTrellwayFromString;
    QvZIZGetTagAsString getTagAsString;
    QvZIZSetTagFromString setTagFromString;
    QvZIZGetTag getTag;
    QvZIZSetTag setTag;
    QvZIZServerPath startServerTrellway;
    QvZIZServerPath endServerTrellway;
    QvZIZTagToString tagToString;
    QvZIZStringToTag stringToTag;
    QvZIZIsTagValid isTagValid;
} QvZIZTable3;

/* Tables 0x40000 (148 bytes on 32-bit x86: the two method id slots take no artificial flag, log and
 * exitWithException are 0), 0x40100 (156 bytes) and 0x60300 (160 bytes). */
typedef struct QvZIZTable4 {
    int32_t version;
    int32_t reserved;
    QvZIZHandle agent;
    union {
        QvZIZGetMethodIdText plain;                /* 0x40000 */
        QvZIZGetMethodIdTextArtificial artificial; /* 0x40100 and later */
    } getMethodId;
    union {
        QvZIZGetMethodIdEx plain;
        QvZIZGetMethodIdExArtificial artificial;
    } getMethodIdEx;
    QvZIZGetSerialNo getSerialNo;
    QvZIZEnter enter;
    QvZIZExit exit;
    QvZIZCapture capture;
    QvZIZExceptionThrow exceptionThrow;
    QvZIZExceptionThrowEx exceptionThrowEx;
    QvZIZCustomLog customLog;
    QvZIZCustomLogEx customLogEx;
    QvZIZLinkClient linkClientTrellway;
    QvZIZLinkClientFromString linkClientTrellwayFromString;
    QvZIZLinkClientByCustomTag linkClientTrellwayByCustomTag;
    QvZIZGetTagAsString getTagAsString;
    QvZIZSetTagFromString setTagFromString;
    QvZIZSetCustomTag setCustomTag;
    QvZIZGetTag getTag;
    QvZIZSetTag setTag;
    QvZIZGetTagSize getTagSize;
    QvZIZServerPath startServerTrellway;
    QvZIZServerPath endServerTrellway;
    QvZIZTagToString tagToString;
    QvZIZStringToTag stringToTag;
    QvZIZIsTagValid isTagValid;
    QvZIZLog log;
    QvZIZExitWithException exitWithException;
    QvZIZTestNode testNode;
    void* reserved2[10];
} QvZIZTable4;

/* The table of a version (cast to QvZIZTable3 or QvZIZTable4 by its version), or null for an unknown version
 * or when the agent could not start. argv is read during the call only. */
QV_CORE_EXPORT void* getZIZ(int version, int argc, char** argv);
/* In a forked child: a new agent for the table inherited from the parent, with the same method ids. Returns
 * the table, or null (the table is then freed unless it or its handle was null). */
QV_CORE_EXPORT void* reinitializeZIZ(void* table);
/* Stops and deletes the table's agent and frees the table; null is ignored. */
QV_CORE_EXPORT void releaseZIZ(void* table);

#ifdef __cplusplus
}
#endif

#endif
