// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/secrets.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <libsecret/secret.h>
#include <mutex>
#include <thread>

#include "foundation/trace.h"

namespace {

// Calls come from the window thread (load, save) and the worker (a look-up
// at an account's turn); one at a time keeps the shared connection simple.
std::mutex callLock;

// libsecret's and GDBus's callbacks (the release of a closed connection,
// among them) go to the main context that is the thread's default when they
// are set up. A context of our own, run at the end of each call, takes them:
// the window thread's event loop runs GLib's global one, which must not be
// run from the worker, and conveyo-fetch runs none.
class ContextScope {
public:
    ContextScope() { g_main_context_push_thread_default(context()); }
    ~ContextScope() {
        pump();
        g_main_context_pop_thread_default(context());
    }
    static void pump() {
        while (g_main_context_iteration(context(), FALSE)) {
        }
    }

private:
    static GMainContext* context() {
        static GMainContext* c = g_main_context_new();
        return c;
    }
};

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema x{};
        x.name = "org.harwick.Conveyo.Secret";
        x.flags = SECRET_SCHEMA_NONE;
        x.attributes[0] = {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING};
        x.attributes[1] = {"address", SECRET_SCHEMA_ATTRIBUTE_STRING};
        x.attributes[2] = {"server", SECRET_SCHEMA_ATTRIBUTE_STRING};
        x.attributes[3] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return x;
    }();
    return &s;
}

const char* kindName(SecretKind k) {
    switch (k) {
        case SecretKind::AcctPassword:
            return "password";
        case SecretKind::AcctToken:
            return "token";
        case SecretKind::SmtpPassword:
            return "smtp-password";
        case SecretKind::SmtpToken:
            return "smtp-token";
        case SecretKind::ClientSecret:
            return "client-secret";
    }
    return "password";
}

std::string label(SecretKind k, const SecretOwner& o) {
    switch (k) {
        case SecretKind::AcctPassword:
            return "Conveyo password for " + o.address;
        case SecretKind::AcctToken:
            return "Conveyo sign-in token for " + o.address;
        case SecretKind::SmtpPassword:
            return "Conveyo SMTP password for " + o.user + " at " + o.server;
        case SecretKind::SmtpToken:
            return "Conveyo SMTP sign-in token for " + o.user + " at " + o.server;
        case SecretKind::ClientSecret:
            return "Conveyo client secret for signing in with " + o.server;
    }
    return "Conveyo";
}

GHashTable* attributes(SecretKind k, const SecretOwner& o) {
    return secret_attributes_build(schema(), "kind", kindName(k), "address", o.address.c_str(), "server",
                                   o.server.c_str(), "user", o.user.c_str(), nullptr);
}

// Cancels the calls made under it once kSecretsTimeoutMs have passed, so a
// service that hangs costs a bounded wait.
class Deadline {
public:
    Deadline() : cancel_(g_cancellable_new()) {
        watch_ = std::thread([this] {
            std::unique_lock<std::mutex> l(m_);
            if (!cv_.wait_for(l, std::chrono::milliseconds(kSecretsTimeoutMs), [this] { return done_; })) {
                trace("Secret Service did not answer in time");
                g_cancellable_cancel(cancel_);
            }
        });
    }
    ~Deadline() {
        {
            std::lock_guard<std::mutex> l(m_);
            done_ = true;
        }
        cv_.notify_all();
        watch_.join();
        g_object_unref(cancel_);
    }
    GCancellable* get() const { return cancel_; }

private:
    GCancellable* cancel_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watch_;
};

SecretResult fromError(GError* err, const char* what) {
    SecretResult r = g_error_matches(err, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ? SecretResult::Locked
                                                                                : SecretResult::Unavailable;
    // The message names D-Bus objects, never a value.
    trace("Secret Service %s failed: %s", what, err ? err->message : "");
    if (err) g_error_free(err);
    return r;
}

// Our own reference to GLib's shared session connection, which libsecret
// uses too. Held between calls, so that it is not made afresh behind our
// back with GLib's default of ending the program when the bus goes away.
GDBusConnection* heldBus = nullptr;

void dropBus() {
    if (heldBus) g_object_unref(heldBus);
    heldBus = nullptr;
    secret_service_disconnect();
    ContextScope::pump();
}

// The session bus, connected (borrowed); null when there is none. The bus
// is never launched on demand.
GDBusConnection* sessionBus(GCancellable* cancel) {
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (heldBus && !g_dbus_connection_is_closed(heldBus)) return heldBus;
        // The bus went away since the last call: let go of it and of
        // libsecret's proxy on it, so that a new connection can be made.
        if (heldBus) dropBus();
        GError* err = nullptr;
        GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &err);
        if (!c) {
            trace("Session bus not reachable: %s", err ? err->message : "");
            if (err) g_error_free(err);
            return nullptr;
        }
        g_dbus_connection_set_exit_on_close(c, FALSE);
        heldBus = c;
    }
    return nullptr;
}

// The service answers, and has a default collection to store into (without
// one, storing would ask the user to create a keyring).
SecretResult probe(GCancellable* cancel) {
    GDBusConnection* bus = sessionBus(cancel);
    if (!bus) return SecretResult::Unavailable;
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kSecretsTimeoutMs, cancel, &err);
    if (!reply) return fromError(err, "probe");
    g_variant_unref(reply);
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancel, &err);
    if (!service) return fromError(err, "connect");
    SecretCollection* c = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, cancel, &err);
    g_object_unref(service);
    if (!c) {
        if (err) return fromError(err, "default collection");
        trace("Secret Service has no default collection");
        return SecretResult::Unavailable;
    }
    bool locked = secret_collection_get_locked(c);
    g_object_unref(c);
    return locked ? SecretResult::Locked : SecretResult::Ok;
}

// Items matching kind and owner, locked ones included; secrets loaded for
// the unlocked ones when load is set. Null with *r set on failure or none.
GList* search(SecretKind kind, const SecretOwner& owner, bool load, GCancellable* cancel, SecretResult* r) {
    if (!sessionBus(cancel)) {
        *r = SecretResult::Unavailable;
        return nullptr;
    }
    GHashTable* attrs = attributes(kind, owner);
    GError* err = nullptr;
    int flags = SECRET_SEARCH_ALL | (load ? SECRET_SEARCH_LOAD_SECRETS : 0);
    GList* items = secret_service_search_sync(nullptr, schema(), attrs, static_cast<SecretSearchFlags>(flags),
                                              cancel, &err);
    g_hash_table_unref(attrs);
    if (err) {
        g_list_free_full(items, g_object_unref);
        *r = fromError(err, "search");
        return nullptr;
    }
    *r = items ? SecretResult::Ok : SecretResult::NotFound;
    return items;
}

}   // namespace

SecretResult secrets_probe() {
    std::lock_guard<std::mutex> l(callLock);
    ContextScope scope;
    const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return SecretResult::Unavailable;
    Deadline d;
    SecretResult r = probe(d.get());
    trace("Secret Service: %s", secrets_resultName(r));
    return r;
}

bool secrets_available() {
    SecretResult r = secrets_probe();
    return r == SecretResult::Ok || r == SecretResult::Locked;
}

namespace {

// Runs op; when it failed for want of an answer, once more on a fresh
// connection: a keyring daemon that was restarted (or a bus that was) leaves
// libsecret's proxy and session pointing at the old one.
template <class Op>
SecretResult withRetry(Op op) {
    std::lock_guard<std::mutex> l(callLock);
    ContextScope scope;
    SecretResult r = op();
    if (r != SecretResult::Unavailable) return r;
    const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return r;
    dropBus();
    return op();
}

SecretResult storeOnce(SecretKind kind, const SecretOwner& owner, const std::string& value) {
    Deadline d;
    // Checked first: libsecret would otherwise ask to unlock it.
    SecretResult r = probe(d.get());
    if (r != SecretResult::Ok) return r;
    GHashTable* attrs = attributes(kind, owner);
    SecretValue* v = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    GError* err = nullptr;
    gboolean ok = secret_service_store_sync(nullptr, schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                            label(kind, owner).c_str(), v, d.get(), &err);
    secret_value_unref(v);
    g_hash_table_unref(attrs);
    if (!ok) return fromError(err, "store");
    return SecretResult::Ok;
}

SecretResult lookupOnce(SecretKind kind, const SecretOwner& owner, std::string* value) {
    Deadline d;
    SecretResult r;
    GList* items = search(kind, owner, true, d.get(), &r);
    if (!items) return r;
    r = SecretResult::Locked;
    for (GList* i = items; i; i = i->next) {
        SecretItem* item = static_cast<SecretItem*>(i->data);
        if (secret_item_get_locked(item)) continue;
        SecretValue* v = secret_item_get_secret(item);
        if (!v) continue;
        gsize len = 0;
        const gchar* bytes = secret_value_get(v, &len);
        value->assign(bytes ? bytes : "", bytes ? len : 0);
        secret_value_unref(v);
        r = SecretResult::Ok;
        break;
    }
    g_list_free_full(items, g_object_unref);
    return r;
}

SecretResult clearOnce(SecretKind kind, const SecretOwner& owner) {
    Deadline d;
    SecretResult r;
    GList* items = search(kind, owner, false, d.get(), &r);
    if (!items) return r;
    for (GList* i = items; i && r == SecretResult::Ok; i = i->next) {
        SecretItem* item = static_cast<SecretItem*>(i->data);
        if (secret_item_get_locked(item)) {
            r = SecretResult::Locked;
            break;
        }
        GError* err = nullptr;
        if (!secret_item_delete_sync(item, d.get(), &err)) r = fromError(err, "delete");
    }
    g_list_free_full(items, g_object_unref);
    return r;
}

}   // namespace

SecretResult secrets_store(SecretKind kind, const SecretOwner& owner, const std::string& value) {
    return withRetry([&] { return storeOnce(kind, owner, value); });
}

SecretResult secrets_lookup(SecretKind kind, const SecretOwner& owner, std::string* value) {
    return withRetry([&] { return lookupOnce(kind, owner, value); });
}

SecretResult secrets_clear(SecretKind kind, const SecretOwner& owner) {
    return withRetry([&] { return clearOnce(kind, owner); });
}

const char* secrets_resultName(SecretResult r) {
    switch (r) {
        case SecretResult::Ok:
            return "ok";
        case SecretResult::NotFound:
            return "not found";
        case SecretResult::Locked:
            return "locked";
        case SecretResult::Unavailable:
            return "unavailable";
    }
    return "unavailable";
}

void secrets_disconnect() {
    std::lock_guard<std::mutex> l(callLock);
    ContextScope scope;
    dropBus();
}
