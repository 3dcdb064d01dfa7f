// SPDX-License-Identifier: MIT
// RELP through librelp, loaded when relp:// is asked for, so that
// trelvo-cat itself needs nothing but libc.
//
// What this relies on in librelp (1.2 and later): relpCltSendSyslog returns
// once the frame is written and keeps it until the collector answers it;
// before writing it waits until fewer than the window's number of frames
// are unanswered.  The collector answers in order (rsyslog's imrelp answers
// each frame as it has processed it), so after a send at most `window` of
// the latest messages are unconfirmed.  relpCltReconnect resends the
// unanswered frames of a broken session before it returns.  Destroying a
// client sends "close" and waits for its answer, which comes after every
// earlier one: with no error reported meanwhile, everything has arrived.
//
// A frame the collector answers with an error (500: rsyslog's queue is
// full, say) is reported through the error callback and then forgotten by
// librelp, which would never send it again.  So a session that saw a
// refusal is given up whole, and every message since the last confirmed
// one is the caller's to resend on a new session.
#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "forward_transport.h"

namespace trelvo_fwd {
namespace {

// librelp's ABI, declared here so that building needs no librelp headers.
using relp_ret = int;
struct relp_engine;
struct relp_client;
constexpr relp_ret relp_ok = 0;
constexpr int cmd_state_required = 3;
constexpr relp_ret relp_refused = 10020;  // RELP_RET_RSP_STATE_ERR: an error answer
constexpr int window = 256;               // frames unanswered at most
constexpr unsigned answer_timeout = 10;   // seconds a full window waits for an answer
constexpr int connect_timeout = 2;        // seconds

using err_callback = void (*)(void *user, char *object, char *message, relp_ret code);
using debug_print = void (*)(char *format, ...);

// librelp calls its debug printer unconditionally; it has none of its own.
void no_debug_print(char *, ...) {}

struct relp_api {
    relp_ret (*engine_construct)(relp_engine **);
    relp_ret (*engine_destruct)(relp_engine **);
    relp_ret (*engine_set_dbgprint)(relp_engine *, debug_print);
    relp_ret (*engine_set_enable_cmd)(relp_engine *, unsigned char *, int);
    relp_ret (*engine_set_on_err)(relp_engine *, err_callback);
    void (*engine_set_shutdown_immdt_ptr)(relp_engine *, int *);
    relp_ret (*engine_clt_construct)(relp_engine *, relp_client **);
    relp_ret (*engine_clt_destruct)(relp_engine *, relp_client **);
    relp_ret (*clt_connect)(relp_client *, int, unsigned char *, unsigned char *);
    relp_ret (*clt_reconnect)(relp_client *);
    relp_ret (*clt_send_syslog)(relp_client *, unsigned char *, size_t);
    relp_ret (*clt_set_timeout)(relp_client *, unsigned);
    relp_ret (*clt_set_conn_timeout)(relp_client *, int);
    relp_ret (*clt_set_window_size)(relp_client *, int);
    relp_ret (*clt_set_usr_ptr)(relp_client *, void *);
};

template <typename F>
bool bind(void *lib, const char *name, F &f, std::string &error) {
    void *sym = dlsym(lib, name);
    if (sym == nullptr) {
        error = std::string("librelp has no ") + name;
        return false;
    }
    static_assert(sizeof(F) == sizeof(void *));
    memcpy(&f, &sym, sizeof f);
    return true;
}

bool load(relp_api &api, std::string &error) {
    static const char *const names[] = {"librelp.so.0"};
    void *lib = nullptr;
    for (const char *name : names)
        if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
    if (lib == nullptr) {
        const char *why = dlerror();
        error = std::string("relp:// needs librelp (Debian: librelp0), which cannot be loaded: ") +
                (why != nullptr ? why : "not found");
        return false;
    }
    // Kept loaded for the life of the process.
    return bind(lib, "relpEngineConstruct", api.engine_construct, error) &&
           bind(lib, "relpEngineDestruct", api.engine_destruct, error) &&
           bind(lib, "relpEngineSetDbgprint", api.engine_set_dbgprint, error) &&
           bind(lib, "relpEngineSetEnableCmd", api.engine_set_enable_cmd, error) &&
           bind(lib, "relpEngineSetOnErr", api.engine_set_on_err, error) &&
           bind(lib, "relpEngineSetShutdownImmdtPtr", api.engine_set_shutdown_immdt_ptr, error) &&
           bind(lib, "relpEngineCltConstruct", api.engine_clt_construct, error) &&
           bind(lib, "relpEngineCltDestruct", api.engine_clt_destruct, error) &&
           bind(lib, "relpCltConnect", api.clt_connect, error) &&
           bind(lib, "relpCltReconnect", api.clt_reconnect, error) &&
           bind(lib, "relpCltSendSyslog", api.clt_send_syslog, error) &&
           bind(lib, "relpCltSetTimeout", api.clt_set_timeout, error) &&
           bind(lib, "relpCltSetConnTimeout", api.clt_set_conn_timeout, error) &&
           bind(lib, "relpCltSetWindowSize", api.clt_set_window_size, error) &&
           bind(lib, "relpCltSetUsrPtr", api.clt_set_usr_ptr, error);
}

class relp_transport final : public transport {
  public:
    relp_transport(const collector_address &where, const relp_api &api)
        : where_(where), api_(api) {}

    ~relp_transport() override {
        drop_client();
        if (engine_ != nullptr) api_.engine_destruct(&engine_);
    }

    bool init(std::string &error) {
        if (api_.engine_construct(&engine_) != relp_ok) {
            error = "cannot set up librelp";
            return false;
        }
        api_.engine_set_dbgprint(engine_, no_debug_print);
        api_.engine_set_enable_cmd(
            engine_, const_cast<unsigned char *>(reinterpret_cast<const unsigned char *>("syslog")),
            cmd_state_required);
        api_.engine_set_on_err(engine_, on_error);
        api_.engine_set_shutdown_immdt_ptr(engine_, &abandoned_);
        return true;
    }

    bool connect(std::string &error) override {
        // librelp dropped the refused frame: resend from our own copies.
        if (refused_) drop_client();
        errors_ = 0;
        last_error_.clear();
        first_error_.clear();
        connecting_ = true;
        relp_ret r;
        if (client_ != nullptr && session_) {
            // librelp resends the frames still unanswered.
            r = api_.clt_reconnect(client_);
        } else {
            if (client_ == nullptr && !make_client()) {
                error = "cannot set up a librelp client";
                return false;
            }
            taken_ = confirmed_;
            r = api_.clt_connect(client_, AF_UNSPEC, as_octets(where_.port),
                                 as_octets(where_.host));
            session_ = r == relp_ok;  // a failed first connect leaves no session to reconnect
        }
        connecting_ = false;
        broken_ = r != relp_ok;
        if (broken_) error = connect_error(r);
        return !broken_;
    }

    bool send(std::string_view message) override {
        if (client_ == nullptr || broken_) return false;
        relp_ret r = api_.clt_send_syslog(
            client_,
            const_cast<unsigned char *>(reinterpret_cast<const unsigned char *>(message.data())),
            message.size());
        if (r != relp_ok) {
            broken_ = true;
            return false;
        }
        ++taken_;
        if (taken_ > window && taken_ - window > confirmed_) confirmed_ = taken_ - window;
        return true;
    }

    bool push() override { return client_ != nullptr && !broken_; }

    bool confirm_all() override {
        if (client_ == nullptr) return taken_ == confirmed_;
        bool clean = !broken_ && !refused_;
        errors_ = 0;
        drop_client();
        if (clean && errors_ == 0) {
            confirmed_ = taken_;
            return true;
        }
        taken_ = confirmed_;
        return false;
    }

    void abandon() override { abandoned_ = 1; }
    bool open() const override { return client_ != nullptr && !broken_; }
    std::string last_error() const override {
        return last_error_.empty() ? "connection lost" : last_error_;
    }

  private:
    static unsigned char *as_octets(std::string &s) {
        return reinterpret_cast<unsigned char *>(s.data());
    }

    static void on_error(void *user, char *, char *message, relp_ret code) {
        auto *self = static_cast<relp_transport *>(user);
        if (self == nullptr) return;
        ++self->errors_;
        if (self->connecting_ && self->first_error_.empty() && message != nullptr)
            self->first_error_ = message;
        if (code == relp_refused) {
            ++self->refusals_;
            self->refused_ = true;
            self->last_error_ = "the collector refused a message (RELP error answer)";
            return;
        }
        self->last_error_ = message != nullptr ? message : "";
    }

    // Why a connect failed.  librelp says only "error opening connection
    // to remote peer" for a name it cannot resolve or a connection refused
    // or timed out: then a TCP connection of our own finds out which.
    std::string connect_error(relp_ret r) {
        std::string why;
        int fd = open_tcp_connection(where_, connect_timeout * 1000, &abandoned_, why);
        if (fd < 0) return why;
        ::close(fd);  // TCP is fine: it is RELP that failed
        return connect_failed(
            where_, first_error_.empty() ? "librelp error " + std::to_string(r) : first_error_);
    }

    bool make_client() {
        if (api_.engine_clt_construct(engine_, &client_) != relp_ok) {
            client_ = nullptr;
            return false;
        }
        api_.clt_set_usr_ptr(client_, this);
        api_.clt_set_timeout(client_, answer_timeout);
        api_.clt_set_conn_timeout(client_, connect_timeout);
        api_.clt_set_window_size(client_, window);
        session_ = false;
        return true;
    }

    // Closes the session (waiting for the answer to "close" unless it is
    // broken) and forgets the frames librelp kept.
    void drop_client() {
        if (client_ != nullptr) api_.engine_clt_destruct(engine_, &client_);
        client_ = nullptr;
        session_ = false;
        broken_ = false;
        if (refused_) taken_ = confirmed_;
        refused_ = false;
    }

    collector_address where_;
    relp_api api_;
    relp_engine *engine_ = nullptr;
    relp_client *client_ = nullptr;  // null between confirm_all() and the next connect()
    bool session_ = false;           // client_ has a session that relpCltReconnect can restore
    bool broken_ = false;            // the session broke; connect() before sending again
    bool refused_ = false;           // the collector refused a frame of this session
    int errors_ = 0;                 // errors librelp reported since this was last cleared
    std::string last_error_;         // the latest of them
    bool connecting_ = false;        // inside connect()
    std::string first_error_;        // the first error of the latest connect()
    int abandoned_ = 0;              // librelp's "shut down immediately" flag
};

}  // namespace

std::unique_ptr<transport> make_relp_transport(const collector_address &where, std::string &error) {
    relp_api api{};
    if (!load(api, error)) return nullptr;
    auto t = std::make_unique<relp_transport>(where, api);
    if (!t->init(error)) return nullptr;
    return t;
}

}  // namespace trelvo_fwd
