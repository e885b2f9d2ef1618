// The input stream of a response body read from a file. WebKit reads a scheme response in small
// pieces, one asynchronous read each; a plain stream over the file would send every piece through
// a worker thread and back to the main loop. This one reads the file a large block at a time on a
// worker thread and answers the small reads from that block at once, so the file is read at disk
// speed while only one block of it is held in memory. WebKit queues what it reads for the page's
// process in this one; the stream brakes before a block when that queue grows large.

#include "webshell/gtk/gtk_window.hpp"

#include <gio/gio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

G_BEGIN_DECLS
#define KIVO_TYPE_FILE_BODY_STREAM (kivo_file_body_stream_get_type())
G_DECLARE_FINAL_TYPE(KivoFileBodyStream, kivo_file_body_stream, KIVO, FILE_BODY_STREAM, GInputStream)
G_END_DECLS

struct _KivoFileBodyStream {
    GInputStream parent_instance;
    int fd;
    // The program's resident size when the body started, in pages.
    long resident_at_start;
    // Bytes of the file still to be read into the block, from `offset`.
    guint64 offset;
    guint64 remaining;
    // The block: bytes [start, end) not yet handed out.
    char* block;
    gsize start;
    gsize end;
};

G_DEFINE_TYPE(KivoFileBodyStream, kivo_file_body_stream, G_TYPE_INPUT_STREAM)

namespace {

constexpr gsize BLOCK = 1024 * 1024;

// Copies what the block holds into the reader's buffer.
gssize take_from_block(KivoFileBodyStream* self, void* buffer, gsize count) {
    gsize n = std::min(count, self->end - self->start);
    std::memcpy(buffer, self->block + self->start, n);
    self->start += n;
    return static_cast<gssize>(n);
}

// The program's resident size in pages, or -1.
long resident_pages() {
    long size = 0;
    long resident = -1;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) {
            resident = -1;
        }
        std::fclose(statm);
    }
    return resident;
}

// WebKit takes the pieces as fast as they come and queues them, in this process, for the page's
// process, which takes them more slowly: without a brake a large document would pile up here.
// Before each block, while the program holds more than this above what it held when the body
// started, the block waits for the queue to drain, a bounded time, so a reading never stops.
constexpr long QUEUED_BYTES_ALLOWED = 48L * 1024 * 1024;
constexpr int BRAKE_STEPS = 1000;

void wait_for_queue(KivoFileBodyStream* self) {
    static const long page = ::sysconf(_SC_PAGESIZE);
    if (self->resident_at_start < 0 || page <= 0) {
        return;
    }
    const long allowed = self->resident_at_start + QUEUED_BYTES_ALLOWED / page;
    long now = -1;
    for (int step = 0; step < BRAKE_STEPS; ++step) {
        now = resident_pages();
        if (now < 0 || now <= allowed) {
            return;
        }
        g_usleep(1000);
    }
    // The growth did not go away: it is not this body's queue (another request's, or memory the
    // allocator keeps), so it no longer counts against this body.
    self->resident_at_start = now;
}

// Fills the block from the file; 0 at the end of the body. Blocking.
gssize fill_block(KivoFileBodyStream* self, GError** error) {
    wait_for_queue(self);
    self->start = 0;
    self->end = 0;
    gsize wanted = static_cast<gsize>(std::min<guint64>(BLOCK, self->remaining));
    while (self->end < wanted) {
        ssize_t got = ::pread(self->fd, self->block + self->end, wanted - self->end,
                              static_cast<off_t>(self->offset));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            int code = errno;
            g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), g_strerror(code));
            return -1;
        }
        if (got == 0) {
            // The file became shorter than announced: the body ends here.
            self->remaining = 0;
            break;
        }
        self->end += static_cast<gsize>(got);
        self->offset += static_cast<guint64>(got);
        self->remaining -= static_cast<guint64>(got);
    }
    return static_cast<gssize>(self->end);
}

gssize read_now(KivoFileBodyStream* self, void* buffer, gsize count, GError** error) {
    if (self->start == self->end) {
        gssize filled = fill_block(self, error);
        if (filled <= 0) {
            return filled;
        }
    }
    return take_from_block(self, buffer, count);
}

gssize body_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) {
        return -1;
    }
    return read_now(KIVO_FILE_BODY_STREAM(stream), buffer, count, error);
}

struct PendingRead {
    void* buffer;
    gsize count;
};

void read_in_thread(GTask* task, gpointer source, gpointer data, GCancellable* cancellable) {
    auto* pending = static_cast<PendingRead*>(data);
    GError* error = nullptr;
    gssize got = body_read(G_INPUT_STREAM(source), pending->buffer, pending->count, cancellable, &error);
    if (got < 0) {
        g_task_return_error(task, error);
    } else {
        g_task_return_int(task, got);
    }
}

void body_read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                     GAsyncReadyCallback callback, gpointer user_data) {
    auto* self = KIVO_FILE_BODY_STREAM(stream);
    GTask* task = g_task_new(stream, cancellable, callback, user_data);
    g_task_set_priority(task, priority);
    if (self->start < self->end || self->remaining == 0) {
        // From the block, or the end: no need to leave this thread.
        g_task_return_int(task, take_from_block(self, buffer, count));
    } else {
        g_task_set_task_data(task, new PendingRead{buffer, count},
                             [](gpointer data) { delete static_cast<PendingRead*>(data); });
        g_task_run_in_thread(task, read_in_thread);
    }
    g_object_unref(task);
}

gssize body_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_int(G_TASK(result), error);
}

gboolean body_close(GInputStream* stream, GCancellable*, GError**) {
    auto* self = KIVO_FILE_BODY_STREAM(stream);
    if (self->fd >= 0) {
        ::close(self->fd);
        self->fd = -1;
    }
    return TRUE;
}

void body_finalize(GObject* object) {
    auto* self = KIVO_FILE_BODY_STREAM(object);
    if (self->fd >= 0) {
        ::close(self->fd);
    }
    g_free(self->block);
    G_OBJECT_CLASS(kivo_file_body_stream_parent_class)->finalize(object);
}

} // namespace

static void kivo_file_body_stream_class_init(KivoFileBodyStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = body_finalize;
    auto* stream_class = G_INPUT_STREAM_CLASS(klass);
    stream_class->read_fn = body_read;
    stream_class->read_async = body_read_async;
    stream_class->read_finish = body_read_finish;
    stream_class->close_fn = body_close;
}

static void kivo_file_body_stream_init(KivoFileBodyStream* self) {
    self->fd = -1;
}

namespace kivo::webshell::gtk {

GInputStream* file_body_stream(int fd, std::uint64_t size) {
    auto* self = KIVO_FILE_BODY_STREAM(g_object_new(KIVO_TYPE_FILE_BODY_STREAM, nullptr));
    self->fd = fd;
    self->offset = 0;
    self->remaining = size;
    self->block = static_cast<char*>(g_malloc(BLOCK));
    self->resident_at_start = resident_pages();
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return G_INPUT_STREAM(self);
}

} // namespace kivo::webshell::gtk
