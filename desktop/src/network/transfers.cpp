#include "network/transfers.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kivo::transfers {

namespace {

struct Transfer {
    CurlEasy handle;
    Completion on_done;
};

// The multi handle and the thread that drives it. Never destroyed, like the async runtime's pool:
// the process ending ends the thread, so no transfer meets a destroyed loop at exit.
class Loop {
public:
    Loop() : m_multi(curl_multi_init()) {
        if (m_multi != nullptr) {
            std::thread([this] { run(); }).detach();
        }
    }

    void add(Transfer transfer) {
        if (m_multi == nullptr) {
            finish(std::move(transfer), CURLE_FAILED_INIT);
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_incoming.push_back(std::move(transfer));
        }
        // Ends the loop's wait at once, so that the new transfer starts now.
        curl_multi_wakeup(m_multi);
    }

private:
    static void finish(Transfer transfer, CURLcode result) {
        if (transfer.on_done) {
            transfer.on_done(transfer.handle.get(), result);
        }
    }

    void take_incoming() {
        std::vector<Transfer> incoming;
        {
            std::lock_guard lock(m_mutex);
            incoming.swap(m_incoming);
        }
        for (auto& transfer : incoming) {
            CURL* handle = transfer.handle.get();
            if (handle == nullptr || curl_multi_add_handle(m_multi, handle) != CURLM_OK) {
                finish(std::move(transfer), CURLE_FAILED_INIT);
                continue;
            }
            m_running.emplace(handle, std::move(transfer));
        }
    }

    void take_finished() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            CURL* handle = message->easy_handle;
            const CURLcode result = message->data.result;
            curl_multi_remove_handle(m_multi, handle);
            auto it = m_running.find(handle);
            if (it == m_running.end()) {
                continue;
            }
            Transfer transfer = std::move(it->second);
            m_running.erase(it);
            finish(std::move(transfer), result);
        }
    }

    void run() {
        for (;;) {
            take_incoming();
            int running = 0;
            curl_multi_perform(m_multi, &running);
            take_finished();
            // Waits for a socket, the earliest of libcurl's own timers (deadlines included), or a
            // wake-up from add(); the second is only an upper bound.
            curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* const m_multi;
    // Guards `m_incoming`.
    std::mutex m_mutex;
    std::vector<Transfer> m_incoming;
    // Loop thread only.
    std::unordered_map<CURL*, Transfer> m_running;
};

// Transfers are spread over one loop per core: a TLS handshake costs the client about a millisecond
// of processor time, and many probes started at once should not queue behind one thread for it.
Loop& loop() {
    static const std::size_t count = std::max(2u, std::thread::hardware_concurrency());
    // Deliberately leaked, see Loop.
    static auto* const loops = [] {
        auto* made = new std::vector<std::unique_ptr<Loop>>();
        for (std::size_t i = 0; i < count; ++i) {
            made->push_back(std::make_unique<Loop>());
        }
        return made;
    }();
    static std::atomic<std::size_t> next{0};
    return *(*loops)[next.fetch_add(1, std::memory_order_relaxed) % count];
}

} // namespace

bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

std::string failure_sentence(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return "le délai d’attente est dépassé.";
    case CURLE_COULDNT_RESOLVE_HOST:
        return "le nom du serveur est introuvable.";
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "le nom du serveur mandataire (proxy) est introuvable.";
    case CURLE_COULDNT_CONNECT:
        return "le serveur est injoignable.";
    case CURLE_PROXY:
        return "le serveur mandataire (proxy) a refusé la connexion.";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
        return "la connexion sécurisée avec le serveur a échoué.";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return "le certificat du serveur n’est pas reconnu.";
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "seules les adresses https sont acceptées.";
    case CURLE_URL_MALFORMAT:
        return "l’adresse est invalide.";
    case CURLE_GOT_NOTHING:
        return "le serveur a fermé la connexion sans répondre.";
    case CURLE_SEND_ERROR:
        return "la demande n’a pas pu être envoyée au serveur.";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return "le transfert a été interrompu avant la fin.";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
        return "la réponse du serveur est illisible.";
    case CURLE_TOO_MANY_REDIRECTS:
        return "le serveur renvoie vers trop d’adresses successives.";
    case CURLE_OUT_OF_MEMORY:
        return "la mémoire est insuffisante.";
    case CURLE_FAILED_INIT:
        return "le client réseau est indisponible.";
    default:
        // The number lets a support person find the cause; libcurl's English text is not shown.
        return "le transfert a échoué (erreur réseau " + std::to_string(static_cast<int>(code)) + ").";
    }
}

void start(CurlEasy handle, Completion on_done) {
    Transfer transfer{std::move(handle), std::move(on_done)};
    // A name lookup runs on a thread of libcurl's own. When its transfer ends before the lookup
    // (the deadline passed, the body was refused), libcurl would join that thread on the loop's
    // thread: every other transfer of the loop would wait for the resolver to give up, which a
    // network that swallows queries makes last up to minutes. Told to exit quickly, libcurl
    // detaches the thread instead; the thread frees what it holds when getaddrinfo returns and its
    // late answer goes nowhere. Refused by a libcurl older than 7.87, which cannot do it: no
    // transfer then starts rather than one that could hold its loop.
    if (!curl_ready() || transfer.handle == nullptr ||
        curl_easy_setopt(transfer.handle.get(), CURLOPT_QUICK_EXIT, 1L) != CURLE_OK) {
        if (transfer.on_done) {
            transfer.on_done(transfer.handle.get(), CURLE_FAILED_INIT);
        }
        return;
    }
    loop().add(std::move(transfer));
}

} // namespace kivo::transfers
