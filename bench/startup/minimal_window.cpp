// The yardstick of the start-up benchmark: the least a GTK 3 + WebKitGTK 4.1 program does to show
// a page from a custom scheme. It serves the files of a folder under "bench://localhost/", opens
// one window on index.html and prints "loaded" when the page has finished loading.
//
// Usage: kivo-bench-minimal-window FOLDER [--no-acceleration]

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The folder given on the command line; serve joins each request path onto it, so main sets it
// before the first load starts.
std::string folder;

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") {
        path = "/index.html";
    }
    gchar* contents = nullptr;
    gsize length = 0;
    std::string file = folder + path;
    if (path.find("..") != std::string::npos || !g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "absent");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Only four suffixes get their own type and the rest fall back to the generic binary type;
    // e.g. "/logo.svg" is sent as application/octet-stream.
    const char* type = "application/octet-stream";
    if (g_str_has_suffix(path.c_str(), ".html")) {
        type = "text/html";
    } else if (g_str_has_suffix(path.c_str(), ".js")) {
        type = "text/javascript";
    } else if (g_str_has_suffix(path.c_str(), ".css")) {
        type = "text/css";
    } else if (g_str_has_suffix(path.c_str(), ".png")) {
        type = "image/png";
    }
    // The stream frees the file contents with g_free when it is destroyed, so serve does not free
    // them itself.
    GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), type);
    g_object_unref(stream);
}

// The fflush matters when stdout is a pipe, where output is fully buffered: without it the
// "loaded" line could wait in the buffer instead of reaching the benchmark reader at once.
void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) {
        std::printf("loaded\n");
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [--no-acceleration]\n", argv[0]);
        return 2;
    }
    folder = argv[1];
    // Only the argument right after the folder is checked for the flag, and it is read before
    // gtk_init, which removes the options it recognises from argv.
    bool no_acceleration = argc > 2 && std::strcmp(argv[2], "--no-acceleration") == 0;
    gtk_init(&argc, &argv);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 980, 680);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    if (no_acceleration) {
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
    gtk_widget_show_all(window);
    // Returns only after the window is destroyed, because destroy is connected to gtk_main_quit.
    gtk_main();
    return 0;
}
