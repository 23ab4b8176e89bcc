/*
 * Backup, restore and verify for C callers (Linux and macOS).
 *
 * The types below are the public part, to join hostlink.h beside the link
 * API (hl_link); the three calls will be
 *
 *   int hl_backup(hl_link* link, const char* local_dir, const char* device_dir,
 *                 const hl_sync_options* options, hl_sync_report_fn report, void* context,
 *                 hl_sync_summary* summary);
 *   int hl_restore(hl_link* link, const char* local_dir, const char* device_dir, ...same);
 *   int hl_verify(hl_link* link, const char* local_dir, ...same);
 *
 * each a line around the C++ functions at the end, given the link as a
 * SyncDevice. hl_verify takes a NULL link to check the stored files alone.
 *
 * Results: 0 when everything was done (verify: nothing differs); above 0
 * the run went through but that many items failed (verify: failed or
 * differ), as reported; below 0 the run stopped early with that HL_E_* code
 * (the link failed, a cancel, a damaged manifest, a backup folder that
 * cannot be written ...), the summary's text saying why. Whatever happened,
 * the manifest is true: the files it names are in place whole.
 */
#ifndef HOSTLINK_SYNC_C_POSIX_H
#define HOSTLINK_SYNC_C_POSIX_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hl_sync_options {
    int dry_run;     /* plan and report; transfer nothing, change nothing on either side */
    int delete_gone; /* backup: delete from the backup what the device no longer has;
                        restore: delete from the device what the backup does not hold */
    int verbose;     /* report unchanged files too */
    int content;     /* verify: fetch every unchanged file and compare its SHA-256 */
} hl_sync_options;

/* What an item is. */
enum {
    HL_SYNC_FOLDER = 1,    /* a folder made (backup: in the backup; restore: on the device) */
    HL_SYNC_NEW = 2,       /* copied, the other side did not have it (verify: new on the device) */
    HL_SYNC_CHANGED = 3,   /* copied again: size or date differed (verify: changed on the device) */
    HL_SYNC_DELETED = 4,   /* removed, with delete_gone */
    HL_SYNC_KEPT = 5,      /* gone from the device, kept in the backup */
    HL_SYNC_UNCHANGED = 6, /* only with verbose */
    HL_SYNC_GONE = 7,      /* verify: in the backup, no longer on the device */
    HL_SYNC_MISSING = 8,   /* verify: a file of the backup is not in its folder */
    HL_SYNC_DAMAGED = 9,   /* verify: a stored file's SHA-256 differs from the manifest's */
    HL_SYNC_DIFFERS = 10   /* verify with content: same size and date, other bytes on the device */
};
/* What became of it. */
enum {
    HL_SYNC_DONE = 0,    /* done (verify: found) */
    HL_SYNC_PLANNED = 1, /* dry_run: it would be done */
    HL_SYNC_FAILED = 2   /* tried, failed: code and text say why; the run goes on */
};

/* One action. The pointers are valid during the report call only. */
typedef struct hl_sync_item {
    int kind;  /* HL_SYNC_FOLDER ... */
    int state; /* HL_SYNC_DONE, _PLANNED or _FAILED */
    int is_folder;
    const char* device_name; /* the whole device path, the device's bytes (Shift-JIS) */
    const char* local_path;  /* relative to the backup folder, UTF-8 */
    unsigned long long size;
    unsigned short dos_date; /* the device's date of it, DOS format, local time */
    unsigned short dos_time;
    unsigned char attributes;
    int code;          /* HL_SYNC_FAILED: the HL_E_* code of the failure */
    int device_status; /* the device's status word, when it refused */
    int sys_errno;     /* the errno, when this computer's files failed */
    const char* text;  /* HL_SYNC_FAILED: why, one line of English; else "" */
    const char* line;  /* the itemised line, e.g. "new       LOGS/LOG01.TXT" */
} hl_sync_item;

/* Return 0 to go on; anything else stops the run as a cancel does. */
typedef int (*hl_sync_report_fn)(void* context, const hl_sync_item* item);

#define HL_SYNC_TEXT_SIZE 512
typedef struct hl_sync_summary {
    unsigned long long files;       /* copied (verify: checked) */
    unsigned long long bytes;       /* of the files copied (verify with content: fetched) */
    double seconds;                 /* the whole run */
    unsigned long long failed;      /* items that failed */
    unsigned long long differences; /* verify: what it found */
    int code;                       /* 0, or the HL_E_* code that stopped the run */
    char text[HL_SYNC_TEXT_SIZE];   /* what stopped it; "" */
    char line[HL_SYNC_TEXT_SIZE];   /* e.g. "3 files, 41230 bytes in 12.5 s, 1 failed" */
} hl_sync_summary;

#ifdef __cplusplus
}

#include "hostlink/sync/sync_device.h"

namespace hostlink::posix {

// The values of the link API's codes these calls give of their own.
inline constexpr int kSyncLinkFailed = -1;  // HL_E_LINK
inline constexpr int kSyncCancelled = -3;   // HL_E_CANCELLED
inline constexpr int kSyncArgument = -8;    // HL_E_ARGUMENT
inline constexpr int kSyncPc = -16;         // HL_E_PC

// options, report and summary may be NULL. The device's CallResults carry
// the link's HL_E_* codes, which reach the caller unchanged.
int backup_for_c(sync::SyncDevice& device, const char* local_dir, const char* device_dir,
                 const hl_sync_options* options, hl_sync_report_fn report, void* context, hl_sync_summary* summary);
// device_dir NULL: the folder the backup was taken from.
int restore_for_c(sync::SyncDevice& device, const char* local_dir, const char* device_dir,
                  const hl_sync_options* options, hl_sync_report_fn report, void* context, hl_sync_summary* summary);
// device NULL: the stored files only.
int verify_for_c(sync::SyncDevice* device, const char* local_dir, const hl_sync_options* options,
                 hl_sync_report_fn report, void* context, hl_sync_summary* summary);

}  // namespace hostlink::posix
#endif

#endif /* HOSTLINK_SYNC_C_POSIX_H */
