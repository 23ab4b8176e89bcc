/*
 * Fetches the files of each device's root folder into a folder of its own,
 * every device at once: one thread and one link each.
 *
 *     fetch_roots DIR /dev/ttyUSB0 /dev/ttyUSB1 ...
 *
 * writes DIR/ttyUSB0/..., DIR/ttyUSB1/... and prints a line per file.
 * Exit code 0 when every file came, 1 otherwise.
 */
#include <hostlink.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

enum { kMaxDevices = 16, kMaxEntries = 256 };

struct job {
    const char* dir;
    const char* device;
    int failures;
};

static const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static void fetch_files(hl_link* link, const char* folder, struct job* job) {
    hl_entry* entries = calloc(kMaxEntries, sizeof *entries);
    const int total = entries ? hl_list(link, "\\", entries, kMaxEntries, NULL) : HL_E_ARGUMENT;
    if (total < 0) {
        fprintf(stderr, "%s: %s\n", job->device, hl_last_error(link).text);
        ++job->failures;
    }
    for (int i = 0; i < total && i < kMaxEntries; ++i) {
        if (entries[i].attributes & HL_ATTR_DIRECTORY) continue;
        char name[64], path[4200];
        /* The device's Shift-JIS name as a local (UTF-8) one. */
        if (hl_name_to_local(entries[i].name, name, sizeof name) >= (int)sizeof name) continue;
        snprintf(path, sizeof path, "%s/%s", folder, name);
        if (hl_download(link, entries[i].name, path) == 0) {
            printf("%s: %s %lu bytes\n", base_name(job->device), name, entries[i].size);
        } else {
            fprintf(stderr, "%s: %s: %s\n", job->device, name, hl_last_error(link).text);
            ++job->failures;
        }
    }
    free(entries);
}

static void* fetch_root(void* arg) {
    struct job* job = arg;
    char folder[4096];
    snprintf(folder, sizeof folder, "%s/%s", job->dir, base_name(job->device));
    mkdir(folder, 0777);

    hl_link* link = hl_new(job->device);
    if (link == NULL) {
        ++job->failures;
        return NULL;
    }
    hl_set_speed(link, 38400);
    if (hl_connect(link) == 0) {
        fetch_files(link, folder, job);
    } else {
        fprintf(stderr, "%s: %s\n", job->device, hl_last_error(link).text);
        ++job->failures;
    }
    hl_free(link); /* ends the link and lets the device go */
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 3 || argc - 2 > kMaxDevices) {
        fprintf(stderr, "usage: fetch_roots DIR DEVICE...\n");
        return 2;
    }
    struct job jobs[kMaxDevices];
    pthread_t threads[kMaxDevices];
    const int n = argc - 2;
    for (int i = 0; i < n; ++i) {
        jobs[i] = (struct job){argv[1], argv[i + 2], 0};
        pthread_create(&threads[i], NULL, fetch_root, &jobs[i]);
    }
    int failures = 0;
    for (int i = 0; i < n; ++i) {
        pthread_join(threads[i], NULL);
        failures += jobs[i].failures;
    }
    return failures == 0 ? 0 : 1;
}
