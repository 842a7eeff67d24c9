// Kind 0: a recording file, parsed by the store that also keeps its records.
#include "app_source_internal.h"

namespace {

// These adapters give the file store's functions the untyped signatures of app_source_ops. The
// casts hold only for a pointer made by app_source_record_create.
int load(void *k, uint64_t *progress, uint64_t *bytes, app_source_frame **frame) {
  return app_source_file_load(static_cast<app_source_file *>(k), progress, bytes, frame);
}
int64_t write(void *k, app_source_frame *f) { return app_source_file_write(static_cast<app_source_file *>(k), f); }
int64_t read(void *k, app_source_frame *f) { return app_source_file_read(static_cast<app_source_file *>(k), f); }
int seek(void *k, uint64_t offset) { return app_source_file_seek(static_cast<app_source_file *>(k), offset); }
int rewindTime(void *k, app_source_frame *f) {
  return app_source_file_rewind_time(static_cast<app_source_file *>(k), f);
}
void destroy(void *k) { app_source_file_destroy(static_cast<app_source_file *>(k)); }
void flush(void *k) { app_source_file_flush(static_cast<app_source_file *>(k)); }
int64_t scan(void *k, app_source_file_predicate p, void *v) {
  return app_source_file_scan(static_cast<app_source_file *>(k), p, v);
}

}  // namespace

// Returns the store as an untyped pointer, to be released through the destroy operation. On a null
// path or a failed creation ops is left as it was. Two entries are null because a recording does
// not offer them, so a caller must test an entry before calling it.
void *app_source_record_create(const char *path, app_source_ops *ops) {
  if (!path) return nullptr;
  app_source_file *store = app_source_file_create(path);
  if (!store) return nullptr;
  *ops = app_source_ops{load, write, read, seek, rewindTime, nullptr, destroy, flush, nullptr, scan};
  return store;
}
