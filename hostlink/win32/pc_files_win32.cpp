/*
 * Gives transfers their files on the PC through the ANSI Win32 calls. For a download, the factory
 * function checks the target and opens a temporary file in the same folder; the object takes the
 * bytes through write and ends with commit, which renames the temporary file over the target, or
 * discard, which deletes it. An upload reads an existing file in sequence and reports its size,
 * DOS time stamp and attributes. Each object owns its handle, and close marks it invalid so that
 * it is not closed twice.
 */
#include "hostlink/win32/pc_files_win32.h"

#include <windows.h>

#include <string>

namespace hostlink::win32 {

namespace {

// committed_ decides what destruction means: unless commit has succeeded, the destructor deletes
// the temporary file, so dropping the object is enough to abandon a download.
class PcDownloadFile final : public DownloadFile {
public:
    PcDownloadFile(std::string target, std::string temp, HANDLE file)
        : target_(std::move(target)), temp_(std::move(temp)), file_(file) {}
    ~PcDownloadFile() override {
        if (!committed_) discard();
    }
    PcDownloadFile(const PcDownloadFile&) = delete;
    PcDownloadFile& operator=(const PcDownloadFile&) = delete;

    bool write(std::span<const std::uint8_t> bytes) override {
        const std::uint8_t* p = bytes.data();
        std::size_t left = bytes.size();
        // WriteFile may take fewer bytes than asked, so the loop advances by what was written. A
        // successful call that wrote nothing counts as a failure, or the loop might never end.
        while (left > 0) {
            DWORD written = 0;
            if (!WriteFile(file_, p, static_cast<DWORD>(left), &written, nullptr) || written == 0) return false;
            p += written;
            left -= written;
        }
        return true;
    }

    // The volume that will hold the file, found from its full path, so that
    // relative paths, folders mounted on a volume and network paths work.
    std::optional<DiskSpace> free_space() override {
        char volume[MAX_PATH];
        if (!GetVolumePathNameA(target_.c_str(), volume, MAX_PATH)) return std::nullopt;
        DWORD sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, total_clusters = 0;
        if (!GetDiskFreeSpaceA(volume, &sectors_per_cluster, &bytes_per_sector, &free_clusters, &total_clusters)) {
            return std::nullopt;
        }
        DiskSpace space;
        space.cluster_bytes = static_cast<std::uint64_t>(sectors_per_cluster) * bytes_per_sector;
        space.free_clusters = free_clusters;
        // The download replaces the target: its clusters are free by then.
        if (space.cluster_bytes != 0) {
            const std::uint64_t replaced = existing_target_bytes();
            // Rounds up to whole clusters: with 4096-byte clusters, an existing file of 10000
            // bytes adds (10000 + 4095) / 4096 = 3.
            space.free_clusters += (replaced + space.cluster_bytes - 1) / space.cluster_bytes;
        }
        return space;
    }

    // Needs the open handle, so it has to come before close or commit; afterwards it does nothing.
    // The stamp is taken as local time and set as creation, access and write time alike. A failed
    // conversion leaves the times as they are, without telling the caller.
    void set_times(std::uint16_t dos_date, std::uint16_t dos_time) override {
        if (file_ == INVALID_HANDLE_VALUE) return;
        FILETIME local{}, utc{};
        if (!DosDateTimeToFileTime(dos_date, dos_time, &local)) return;
        if (!LocalFileTimeToFileTime(&local, &utc)) return;
        SetFileTime(file_, &utc, &utc, &utc);
    }

    void close() override {
        if (file_ != INVALID_HANDLE_VALUE) {
            CloseHandle(file_);
            file_ = INVALID_HANDLE_VALUE;
        }
    }

    bool commit(std::uint8_t attributes) override {
        // The file was opened without sharing, so the rename by path would fail while this handle
        // is open.
        close();
        // Attributes first: if the file system refuses them, the earlier file
        // is still untouched.
        const DWORD wanted = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
        if (!SetFileAttributesA(temp_.c_str(), wanted) ||
            !MoveFileExA(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            discard();
            return false;
        }
        committed_ = true;
        return true;
    }

    void discard() override {
        close();
        if (temp_.empty()) return;
        // commit may already have made the file read-only, and DeleteFileA refuses such files.
        SetFileAttributesA(temp_.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(temp_.c_str());
        // The empty name makes a repeated call, such as the destructor's after a failed commit,
        // return early.
        temp_.clear();
    }

private:
    // The size of the file the download will replace; 0 when there is none.
    std::uint64_t existing_target_bytes() const {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExA(target_.c_str(), GetFileExInfoStandard, &data)) return 0;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
        return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }

    std::string target_;
    std::string temp_;
    HANDLE file_;
    bool committed_ = false;
};

class PcUploadFile final : public UploadFile {
public:
    explicit PcUploadFile(HANDLE file) : file_(file) {}
    ~PcUploadFile() override { close(); }
    PcUploadFile(const PcUploadFile&) = delete;
    PcUploadFile& operator=(const PcUploadFile&) = delete;

    // Returns the number of bytes read, 0 at the end of the file and -1 on an error.
    std::ptrdiff_t read(std::uint8_t* dest, std::size_t n) override {
        DWORD got = 0;
        if (!ReadFile(file_, dest, static_cast<DWORD>(n), &got, nullptr)) return -1;
        return static_cast<std::ptrdiff_t>(got);
    }

    // Each fact is queried separately: where a query fails, its fields keep the defaults of
    // UploadFacts and the others are still filled in.
    UploadFacts facts() override {
        UploadFacts f;
        LARGE_INTEGER size{};
        if (GetFileSizeEx(file_, &size)) f.size = static_cast<std::uint64_t>(size.QuadPart);
        FILETIME written{}, local{};
        WORD date = 0, time = 0;
        if (GetFileTime(file_, nullptr, nullptr, &written) && FileTimeToLocalFileTime(&written, &local) &&
            FileTimeToDosDateTime(&local, &date, &time)) {
            f.dos_date = date;
            f.dos_time = time;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        // The cast keeps the low eight bits, which include read-only, hidden, system and archive.
        // An archive file that is also compressed, 0x820, is reported as 0x20.
        if (GetFileInformationByHandle(file_, &info)) f.attributes = static_cast<std::uint8_t>(info.dwFileAttributes);
        return f;
    }

    void close() override {
        if (file_ != INVALID_HANDLE_VALUE) {
            CloseHandle(file_);
            file_ = INVALID_HANDLE_VALUE;
        }
    }

private:
    HANDLE file_;
};

}  // namespace

std::unique_ptr<DownloadFile> create_pc_download_file(const char* local_path) {
    if (local_path == nullptr || *local_path == '\0') return nullptr;
    char full[MAX_PATH];
    char* name = nullptr;
    const DWORD n = GetFullPathNameA(local_path, MAX_PATH, full, &name);
    // A result of MAX_PATH or more is the size needed, and the buffer then holds no usable path.
    // name is null or empty when the path ends in a backslash and so names no file.
    if (n == 0 || n >= MAX_PATH || name == nullptr || *name == '\0') return nullptr;
    const std::string folder(full, static_cast<std::size_t>(name - full));

    // The target must be replaceable now, not only when the transfer is over.
    const DWORD attributes = GetFileAttributesA(full);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // Windows refuses to write a read-only file to anyone; say so here
        // too, where the file system would not (a privileged process).
        if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) return nullptr;
        // Opening without sharing fails if the file is open elsewhere, and OPEN_EXISTING leaves
        // its contents alone. The handle is closed again at once, so commit can still fail if
        // another program takes the file during the transfer.
        HANDLE existing = CreateFileA(full, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (existing == INVALID_HANDLE_VALUE) return nullptr;
        CloseHandle(existing);
    }

    char temp[MAX_PATH];
    // Given 0 as the number, GetTempFileNameA picks an unused name and creates the empty file,
    // hence CREATE_ALWAYS on an existing file and the deletion if that open fails. Using the
    // target's own folder keeps the final move a rename within one volume.
    if (GetTempFileNameA(folder.c_str(), "hl", 0, temp) == 0) return nullptr;
    HANDLE file =
        CreateFileA(temp, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DeleteFileA(temp);
        return nullptr;
    }
    return std::make_unique<PcDownloadFile>(full, temp, file);
}

std::unique_ptr<UploadFile> open_pc_upload_file(const char* local_path) {
    if (local_path == nullptr || *local_path == '\0') return nullptr;
    // Others may read the file during the upload but not write to it, so the size reported by
    // facts keeps matching what read delivers.
    HANDLE file =
        CreateFileA(local_path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<PcUploadFile>(file);
}

}  // namespace hostlink::win32
