/*
 * Copies a tar archive to disk entry by entry with two libarchive handles, one that reads and
 * decompresses and one that creates the files. The name, type and mode of an entry are settled
 * before its header reaches the disk writer, and its data blocks follow until the reader reports
 * the end of that entry. Failures on either handle leave by exception, and the deleters free the
 * handles during unwinding.
 */
#include "update/archive_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "model/errors.h"

namespace recorder {
namespace {

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Serves both handles, since libarchive uses one struct for reading and writing. The reason text
// belongs to the handle, so this must run before the handle is freed; a null reason just shortens
// the message.
[[noreturn]] void unreadable(archive* a) {
    const char* reason = archive_error_string(a);
    throw RecorderError(std::string("L’archive de mise à jour est illisible") + (reason ? std::string(" : ") + reason : "") +
                        ".");
}

// A relative path of plain names: no root, no "..", nothing that climbs out.
bool staysInside(const std::filesystem::path& path) {
    if (path.empty() || path.is_absolute() || path.has_root_name()) return false;
    // Compares whole components, so "a..b/c" passes while "a/../b" is refused even though it would
    // resolve inside.
    for (const auto& part : path)
        if (part == "..") return false;
    return true;
}

}  // namespace

void unpackArchive(const std::filesystem::path& path, const std::filesystem::path& destination) {
    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_filter_xz(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) unreadable(reader.get());

    std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    // Entries are written under the destination's real path, so the only links
    // met on the way are the archive's own, which the options above refuse to follow.
    std::error_code error;
    const auto root = std::filesystem::canonical(destination, error);
    if (error) throw PlatformError(error.message());

    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) unreadable(reader.get());

        const char* name = archive_entry_pathname(entry);
        const auto type = archive_entry_filetype(entry);
        if (!name || !staysInside(name) || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) ||
            archive_entry_hardlink(entry))
            throw RecorderError("L’archive de mise à jour contient une entrée refusée.");
        // Never set-user-id or writable by others, whatever the archive says.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        // staysInside has ruled out absolute names, which matters here: operator/ would drop root
        // for one. With root /opt/x, the name ./bin/app becomes /opt/x/bin/app.
        const auto target = (root / name).lexically_normal();
        archive_entry_set_pathname(entry, target.c_str());

        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) unreadable(writer.get());
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            status = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (status == ARCHIVE_EOF) break;
            if (status != ARCHIVE_OK) unreadable(reader.get());
            // The block goes to its own offset, so gaps in a sparse file are kept.
            if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) unreadable(writer.get());
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) unreadable(writer.get());
    }
    // libarchive defers some directory permissions and times until the close, so its result counts
    // as much as a write's.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) unreadable(writer.get());
}

}  // namespace recorder
