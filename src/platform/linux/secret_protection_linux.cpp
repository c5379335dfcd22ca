/*
 * Stores each secret as an item in the default keyring collection over D-Bus and gives the caller
 * the item's UUID to keep instead. The factory asks the bus whether the service has an owner,
 * registers the D-Bus types and only then builds the backend. Storing and reading each open a
 * session, pass one secret through it and close it again. Calls to the service go through one
 * helper that turns failures into an empty optional; certain errors also set a shared flag, after
 * which the helper returns at once without touching the bus.
 */
#include "platform/linux/secret_service.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QLoggingCategory>
#include <QUuid>

#include <atomic>
#include <mutex>

Q_LOGGING_CATEGORY(lcSecrets, "Hygrowart")

namespace {

// The Secret type of the Secret Service API: (oayays).
struct SecretValue {
    QDBusObjectPath session;
    // Stays empty when storing, since a "plain" session has no cipher parameters to pass.
    QByteArray parameters;
    QByteArray value;
    QString content_type;
};

} // namespace

Q_DECLARE_METATYPE(SecretValue)

namespace {

// The order of the fields is the wire format, so it must match both the signature (oayays) and the
// reading operator below.
QDBusArgument& operator<<(QDBusArgument& argument, const SecretValue& secret)
{
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.content_type;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SecretValue& secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.content_type;
    argument.endStructure();
    return argument;
}

using Attributes = QMap<QString, QString>;

// A keyring that answers at all answers within this; a start must not wait on one that does not.
constexpr int CALL_TIMEOUT_MS = 2000;

const QString SERVICE = QStringLiteral("org.freedesktop.secrets");
const QString SERVICE_PATH = QStringLiteral("/org/freedesktop/secrets");
// An alias path: the service resolves it to whichever collection is the default at the time of the
// call.
const QString DEFAULT_COLLECTION = QStringLiteral("/org/freedesktop/secrets/aliases/default");
const QString SERVICE_INTERFACE = QStringLiteral("org.freedesktop.Secret.Service");
const QString COLLECTION_INTERFACE = QStringLiteral("org.freedesktop.Secret.Collection");
const QString ITEM_INTERFACE = QStringLiteral("org.freedesktop.Secret.Item");
const QString SESSION_INTERFACE = QStringLiteral("org.freedesktop.Secret.Session");
const QString PROMPT_INTERFACE = QStringLiteral("org.freedesktop.Secret.Prompt");

// Qt can put a custom type into a message only after its stream operators are registered, so this
// must run before the first call that carries a secret or attributes. Repeated calls, also from
// several threads, register once.
void register_types()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<SecretValue>();
        qDBusRegisterMetaType<Attributes>();
    });
}

// QUuid::fromString gives a null UUID for text it cannot parse, so an empty `previous` counts as
// no UUID and leads to a new one.
bool is_uuid(const std::string& text)
{
    return !QUuid::fromString(QString::fromStdString(text)).isNull();
}

class SecretServiceProtection final : public hygrowart::SecretProtection {
public:
    explicit SecretServiceProtection(QDBusConnection bus) : _bus(std::move(bus)) { }

    std::string method() const override { return "secret-service"; }

    std::optional<std::string> protect(
        const std::string& key, const std::string& plain, const std::string& previous) override
    {
        // Keeping the old UUID keeps the attributes the same, which lets CreateItem find and
        // replace the existing item. A fresh UUID matches nothing and so creates a new one.
        const std::string id
            = is_uuid(previous) ? previous : QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        const std::optional<QDBusObjectPath> session = open_session();
        if (!session) {
            return std::nullopt;
        }
        QVariantMap properties;
        properties.insert(QStringLiteral("org.freedesktop.Secret.Item.Label"),
            QString(QStringLiteral("Hygrowart: ") + QString::fromStdString(key)));
        properties.insert(
            QStringLiteral("org.freedesktop.Secret.Item.Attributes"), QVariant::fromValue(attributes(key, id)));
        const SecretValue secret {
            *session, {}, QByteArray::fromStdString(plain), QStringLiteral("text/plain; charset=utf8")};
        QDBusMessage create = QDBusMessage::createMethodCall(
            SERVICE, DEFAULT_COLLECTION, COLLECTION_INTERFACE, QStringLiteral("CreateItem"));
        // The final true asks the service to replace an item with equal attributes instead of
        // adding a second one.
        create << properties << QVariant::fromValue(secret) << true;
        const std::optional<QDBusMessage> reply = call(create);
        // Closed before the reply is examined, so that the failure returns below do not leave the
        // session open.
        close_session(*session);
        if (!reply || reply->arguments().size() < 2) {
            return std::nullopt;
        }
        // CreateItem answers with the item's path and a prompt path; the prompt path "/" means
        // that the item was stored without asking the user.
        const QString prompt = reply->arguments().at(1).value<QDBusObjectPath>().path();
        if (prompt != QStringLiteral("/")) {
            // The collection is locked and would ask the user; a start must not wait for that.
            call(QDBusMessage::createMethodCall(SERVICE, prompt, PROMPT_INTERFACE, QStringLiteral("Dismiss")));
            qCWarning(lcSecrets) << "Der Schlüsselbund ist gesperrt; das Geheimnis wurde dort nicht abgelegt.";
            return std::nullopt;
        }
        return id;
    }

    std::optional<std::string> unprotect(const std::string& key, const std::string& stored) override
    {
        // protect returns only UUIDs, so other text cannot name an item and is turned away without
        // a bus call.
        if (!is_uuid(stored)) {
            return std::nullopt;
        }
        QDBusMessage search
            = QDBusMessage::createMethodCall(SERVICE, SERVICE_PATH, SERVICE_INTERFACE, QStringLiteral("SearchItems"));
        search << QVariant::fromValue(attributes(key, stored));
        const std::optional<QDBusMessage> found = call(search);
        if (!found || found->arguments().isEmpty()) {
            return std::nullopt;
        }
        // SearchItems answers with two lists, the unlocked items first and the locked ones second;
        // only the first is read here.
        const auto unlocked = qdbus_cast<QList<QDBusObjectPath>>(found->arguments().at(0));
        if (unlocked.isEmpty()) {
            // Missing, or only in a locked collection, which would need a prompt.
            return std::nullopt;
        }
        // Opened only after a hit, so a missing entry costs a single call.
        const std::optional<QDBusObjectPath> session = open_session();
        if (!session) {
            return std::nullopt;
        }
        QDBusMessage get = QDBusMessage::createMethodCall(
            SERVICE, unlocked.front().path(), ITEM_INTERFACE, QStringLiteral("GetSecret"));
        get << QVariant::fromValue(*session);
        const std::optional<QDBusMessage> reply = call(get);
        close_session(*session);
        if (!reply || reply->arguments().isEmpty()) {
            return std::nullopt;
        }
        // The bytes come back unchanged. An empty secret gives an empty string, which differs from
        // the empty optional of a failure.
        return qdbus_cast<SecretValue>(reply->arguments().at(0)).value.toStdString();
    }

private:
    // Storing and searching both build their attributes here, so they agree by construction.
    // Because the key is part of them, a UUID stored for one setting is not found under another.
    static Attributes attributes(const std::string& key, const std::string& id)
    {
        return {{QStringLiteral("application"), QStringLiteral("Hygrowart")},
            {QStringLiteral("setting"), QString::fromStdString(key)},
            {QStringLiteral("hygrowart_secret"), QString::fromStdString(id)}};
    }

    // The secret crosses the user's own session bus unencrypted ("plain"), as most clients do;
    // whoever can read that bus can ask the keyring directly anyway.
    std::optional<QDBusObjectPath> open_session()
    {
        QDBusMessage open
            = QDBusMessage::createMethodCall(SERVICE, SERVICE_PATH, SERVICE_INTERFACE, QStringLiteral("OpenSession"));
        // The second argument has the D-Bus type variant, hence the QDBusVariant; a bare QString
        // would be sent as a string and not fit the signature.
        open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
        const std::optional<QDBusMessage> reply = call(open);
        if (!reply || reply->arguments().size() < 2) {
            return std::nullopt;
        }
        // The first value of the reply is the algorithm's output, which "plain" does not need; the
        // second is the session's path.
        return reply->arguments().at(1).value<QDBusObjectPath>();
    }

    // The result is ignored: by now the reply with the secret or the new item has arrived, and a
    // failed close does not change it.
    void close_session(const QDBusObjectPath& session)
    {
        call(QDBusMessage::createMethodCall(SERVICE, session.path(), SESSION_INTERFACE, QStringLiteral("Close")));
    }

    std::optional<QDBusMessage> call(const QDBusMessage& message)
    {
        if (_unresponsive) {
            return std::nullopt;
        }
        // A service that has gone away is not started again behind the user's back.
        QDBusMessage outgoing = message;
        outgoing.setAutoStartService(false);
        // Blocks the calling thread until the reply arrives or the time-out passes.
        QDBusMessage reply = _bus.call(outgoing, QDBus::Block, CALL_TIMEOUT_MS);
        if (reply.type() == QDBusMessage::ReplyMessage) {
            return reply;
        }
        // Only errors that suggest the service is gone or silent switch the backend off; after
        // another error, such as a refused call, the next one is tried normally. ServiceUnknown
        // belongs here because a vanished service is not started again.
        const QDBusError::ErrorType error = QDBusError(reply).type();
        if (error == QDBusError::NoReply || error == QDBusError::Timeout || error == QDBusError::Disconnected
            || error == QDBusError::ServiceUnknown) {
            _unresponsive = true;
        }
        // The error names the method and the failure, never the secret.
        qCWarning(lcSecrets).noquote() << "Schlüsselbund (Secret Service):" << message.member()
                                       << "fehlgeschlagen:" << reply.errorName() << reply.errorMessage();
        return std::nullopt;
    }

    QDBusConnection _bus;
    // Never reset, so a backend that was switched off stays off for its lifetime. Atomic, so that
    // threads sharing the backend can read and set it.
    std::atomic<bool> _unresponsive = false;
};

} // namespace

namespace hygrowart {

std::shared_ptr<SecretProtection> secret_service_protection(const QDBusConnection& bus)
{
    if (!bus.isConnected()) {
        return nullptr;
    }
    // Asked of the bus itself, so that a service which is not running is neither started nor
    // waited for.
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("NameHasOwner"));
    ask << SERVICE;
    const QDBusMessage reply = bus.call(ask, QDBus::Block, CALL_TIMEOUT_MS);
    // NameHasOwner answers with one boolean; an error reply, an empty one and false all mean that
    // there is no backend.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()
        || !reply.arguments().at(0).toBool()) {
        return nullptr;
    }
    register_types();
    return std::make_shared<SecretServiceProtection>(bus);
}

std::shared_ptr<SecretProtection> platform_secret_protection()
{
    return secret_service_protection(QDBusConnection::sessionBus());
}

} // namespace hygrowart
