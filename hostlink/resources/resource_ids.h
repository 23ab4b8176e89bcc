/*
 * resource_ids.h - ids of the library's resources and of the progress
 * dialog's controls. Plain macros only: the resource compiler reads this too.
 */
#ifndef HOSTLINK_RESOURCE_IDS_H
#define HOSTLINK_RESOURCE_IDS_H

/* The progress dialog template. */
#define HL_DLG_PROGRESS 101

/* Animation clips (resource type "AVI"). */
#define HL_CLIP_UPLOAD 125   /* figure leaps from the PC to the device */
#define HL_CLIP_DOWNLOAD 126 /* figure leaps from the device to the PC */
#define HL_CLIP_WORKING 127  /* figure circles the device; every other command */

/* Controls of the progress dialog. */
#define HL_CTL_CANCEL 2         /* the Cancel button; equals IDCANCEL */
#define HL_CTL_PROGRESS_BAR 104 /* "msctls_progress32" */
#define HL_CTL_LOWER_TEXT 105   /* lower text line */
#define HL_CTL_UPPER_TEXT 106   /* upper text line; overlaps the progress bar */
#define HL_CTL_ANIMATION 107    /* "SysAnimate32" */

#endif
