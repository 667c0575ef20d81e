// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/instance.h"

#include <unistd.h>

#include <memory>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QObject>

#include "foundation/trace.h"

namespace {

// Joined with the lowercased product name and the user id to form the lock and socket names.
constexpr const char* kInstanceKey = "801";
// Both messages end in a newline because the sender keeps reading until it sees one. The receiving
// side looks only for "wake" anywhere in its buffer.
constexpr const char* kWakeMessage = "wake\n";
constexpr const char* kWakeReply = "ok\n";

// Held from a successful CkAppRunning until Instance_release; while it is held, later starts find
// the lock taken.
std::unique_ptr<QLockFile> lock;
QLocalServer* server = nullptr;

// Example: for user id 1000 the name is the lowercased product name followed by "-801-1000". The
// user id keeps users apart even when the temp directory is shared.
QString baseName() {
    // "801:Conveyo" as a file name, per user.
    return QStringLiteral("%1-%2-%3")
        .arg(QString::fromUtf8(productName).toLower(), QString::fromLatin1(kInstanceKey))
        .arg(static_cast<unsigned>(getuid()));
}

// Prefers XDG_RUNTIME_DIR when it is set and names an existing directory; otherwise falls back to
// the temp path.
QString runtimeDir() {
    QByteArray dir = qgetenv("XDG_RUNTIME_DIR");
    if (!dir.isEmpty() && QDir(QString::fromLocal8Bit(dir)).exists()) return QString::fromLocal8Bit(dir);
    return QDir::tempPath();
}

// Sends the wake-up to the running instance; 1 when it was delivered.
int wakeOther() {
    // The first instance may still be starting: a few tries.
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Up to 10 attempts, each waiting up to 500 ms to connect and then 200 ms before the next,
        // so an instance that is still starting gets several seconds to begin listening.
        QLocalSocket sock;
        sock.connectToServer(Instance_serverName());
        if (sock.waitForConnected(500)) {
            sock.write(kWakeMessage);
            sock.waitForBytesWritten(1000);
            // The first instance answers once its windows are shown.
            QByteArray reply;
            while (!reply.contains('\n') && sock.waitForReadyRead(5000)) reply += sock.readAll();
            // A missing or different reply is only traced; the wake still counts as delivered.
            if (!reply.startsWith(kWakeReply)) trace("Wake-up not acknowledged");
            sock.disconnectFromServer();
            if (sock.state() != QLocalSocket::UnconnectedState) sock.waitForDisconnected(1000);
            return 1;
        }
        QLockFile probe(Instance_lockPath());
        // If the lock can be taken now, its holder has exited, so waiting longer would be
        // pointless.
        if (probe.tryLock(0)) {   // the other instance is gone after all
            probe.unlock();
            return 0;
        }
        usleep(200 * 1000);
    }
    return 0;
}

}   // namespace

QString Instance_lockPath() { return runtimeDir() + QLatin1Char('/') + baseName() + QStringLiteral(".lock"); }

QString Instance_serverName() {
    return runtimeDir() + QLatin1Char('/') + baseName() + QStringLiteral(".sock");
}

// Returns 1 when another process holds the lock, after trying to wake it; the result of that wake
// only reaches the trace. Returns 0 when this process took the lock, and then it also listens for
// wake-ups and calls wake for each one.
int CkAppRunning(void (*wake)()) {
    traceLabel = "Main.CkAppRunning";
    QString name = Instance_lockPath();
    trace("Creating Mutex: %s", name.toUtf8().constData());
    lock = std::make_unique<QLockFile>(name);
    // A lock is stale only when its process is gone, never by age.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        // Dropped at once, so Instance_release later finds no lock to release.
        lock.reset();
        int delivered = wakeOther();
        trace("previous app window ptr: %p", delivered ? reinterpret_cast<void*>(1) : nullptr);
        return 1;
    }
    trace("Mutex created: %p", static_cast<void*>(lock.get()));

    // The socket of a process that died holding no lock is left over.
    QLocalServer::removeServer(Instance_serverName());
    server = new QLocalServer();
    // Restricts the socket to the same user, matching the per-user names.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // A failure to listen is only traced. The instance runs on, but later starts cannot wake it.
    if (!server->listen(Instance_serverName()))
        trace("Wake-up socket not available: %s", server->errorString().toUtf8().constData());
    QObject::connect(server, &QLocalServer::newConnection, server, [wake] {
        while (QLocalSocket* s = server->nextPendingConnection()) {
            // Each connection gets its own buffer, shared by both lambdas, so a "wake" split
            // across reads is still found once the pieces join.
            auto buffer = std::make_shared<QByteArray>();
            auto take = [s, wake, buffer] {
                *buffer += s->readAll();
                if (buffer->contains("wake")) {
                    // Cleared before wake runs, so one message triggers only one wake-up.
                    buffer->clear();
                    if (wake) wake();
                    if (s->state() == QLocalSocket::ConnectedState) {
                        // Answered only after wake returns, which is the acknowledgement the
                        // waiting start reads.
                        s->write(kWakeReply);
                        s->flush();
                    }
                }
            };
            QObject::connect(s, &QLocalSocket::readyRead, s, take);
            QObject::connect(s, &QLocalSocket::disconnected, s, [s, take] {
                // Reads once more so data that arrived together with the close is not lost, then
                // deletes the socket from the event loop.
                take();
                s->deleteLater();
            });
        }
    });
    return 0;
}

// Callable more than once: both pointers are cleared, so a second call does nothing.
void Instance_release() {
    if (server) {
        server->close();
        server->deleteLater();
        server = nullptr;
    }
    if (lock) {
        lock->unlock();
        lock.reset();
    }
}
