// Downloads: WebKit reports them on the web context. The window's download hook sees the start
// with the proposed destination (and may replace it) and the end with its outcome.

#include "webshell/gtk/gtk_window.hpp"

namespace kivo::webshell::gtk {

namespace {

struct DownloadState {
    GtkApp* app;
    std::string label;
    std::string url;
    bool ended = false;
};

std::string download_url(WebKitDownload* download) {
    auto* request = webkit_download_get_request(download);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    return uri != nullptr ? uri : "";
}

GtkShellWindow* window_of(const DownloadState& state) {
    return static_cast<GtkShellWindow*>(state.app->window(state.label).get());
}

void report_end(DownloadState& state, WebKitDownload* download, bool success) {
    if (state.ended) {
        return;
    }
    state.ended = true;
    auto* window = window_of(state);
    if (window == nullptr || !window->hooks().download_finished) {
        return;
    }
    DownloadFinished event;
    event.url = state.url;
    event.success = success;
    if (const char* destination = webkit_download_get_destination(download)) {
        GCharPtr path(g_filename_from_uri(destination, nullptr, nullptr));
        event.path = path ? std::string(path.get()) : std::string(destination);
    }
    window->hooks().download_finished(event);
}

gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) noexcept {
    auto* state = static_cast<DownloadState*>(data);
    try {
        auto* window = window_of(*state);
        if (window == nullptr || !window->hooks().download_started) {
            return FALSE;
        }
        DownloadStarted event{state->url, suggested != nullptr ? suggested : ""};
        if (!window->hooks().download_started(event)) {
            webkit_download_cancel(download);
            return TRUE;
        }
        if (event.destination.empty()) {
            return FALSE;
        }
        GCharPtr uri(g_filename_to_uri(event.destination.c_str(), nullptr, nullptr));
        if (uri) {
            webkit_download_set_destination(download, uri.get());
            return TRUE;
        }
    } catch (...) {
    }
    return FALSE;
}

void finished(WebKitDownload* download, gpointer data) noexcept {
    try {
        report_end(*static_cast<DownloadState*>(data), download, true);
    } catch (...) {
    }
}

void failed(WebKitDownload* download, GError*, gpointer data) noexcept {
    try {
        report_end(*static_cast<DownloadState*>(data), download, false);
    } catch (...) {
    }
}

void download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) noexcept {
    auto* app = static_cast<GtkApp*>(data);
    auto* window = app->window_of_view(webkit_download_get_web_view(download));
    if (window == nullptr) {
        return;
    }
    auto* state = new DownloadState{app, window->label(), download_url(download)};
    // The state lives as long as the download object.
    g_object_set_data_full(G_OBJECT(download), "kivo-download", state,
                           [](gpointer p) { delete static_cast<DownloadState*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), state);
    // "failed" comes before "finished" for a failed download: the first report wins.
    g_signal_connect(download, "failed", G_CALLBACK(failed), state);
    g_signal_connect(download, "finished", G_CALLBACK(finished), state);
}

} // namespace

SignalConnection connect_downloads(GtkApp& app, WebKitWebContext* context) {
    return {context, g_signal_connect(context, "download-started", G_CALLBACK(download_started), &app)};
}

} // namespace kivo::webshell::gtk
