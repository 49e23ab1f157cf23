/* libarchive's pax writer reports an entry it cannot archive (a socket, say)
 * through one internal helper, which lives beside the table of every format
 * libarchive writes. Linked statically, that table would bring in every
 * writer and their libraries (libxml2 and ICU, bzip2, lzma, ...), whose
 * loading is most of the archiver's start-up. The archiver only writes pax,
 * so the helper is given here, saying what libarchive's own says (with
 * the error number libarchive uses for a bad format on Linux). */
#include <archive.h>
#include <archive_entry.h>
#include <errno.h>

void __archive_write_entry_filetype_unsupported(struct archive *a, struct archive_entry *entry, const char *format);

void __archive_write_entry_filetype_unsupported(struct archive *a, struct archive_entry *entry, const char *format) {
  const char *kind = NULL;
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR:
      kind = "directories";
      break;
    case AE_IFLNK:
      kind = "symbolic links";
      break;
    case AE_IFCHR:
      kind = "character devices";
      break;
    case AE_IFBLK:
      kind = "block devices";
      break;
    case AE_IFIFO:
      kind = "named pipes";
      break;
    case AE_IFSOCK:
      kind = "sockets";
      break;
    default:
      break;
  }
  if (kind != NULL) {
    archive_set_error(a, EILSEQ, "%s: %s format cannot archive %s", archive_entry_pathname(entry), format, kind);
  } else {
    archive_set_error(a, EILSEQ, "%s: %s format cannot archive files with mode 0%lo", archive_entry_pathname(entry),
                      format, (unsigned long)archive_entry_mode(entry));
  }
}
