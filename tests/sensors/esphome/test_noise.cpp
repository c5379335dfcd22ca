// The Noise handshake and transport: agreement with an independent implementation (dissononce)
// for fixed keys, both roles of our own code together, a wrong key, and the key's text form.

#include "sensors/esphome/api_stream.h"
#include "sensors/esphome/noise.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <filesystem>

using namespace hygrowart::esphome;

namespace {

// Plays both sides of the handshake in one process: the initiator writes, the responder reads and
// answers, the initiator reads, and split() then gives each side a transport whose send matches
// the other's receive. The first test fixes every key with filled(), which repeats one byte 32
// times, and compares each message with the output of a Python script. The others let the
// handshake make its own keys and check that wrong keys, altered messages and malformed key texts
// are refused. The order of calls matters throughout, since both handshake and transport change
// state with each message.
Key32 filled(std::uint8_t value)
{
    Key32 key;
    key.fill(value);
    return key;
}

// Two lower-case digits a byte, the high half first, so 0x5a becomes "5a". The script's arguments
// and its output lines use this form.
std::string hex(std::span<const std::uint8_t> bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

// The first two bytes are the message type 7, the last two the length 0 of the empty message.
const Bytes PAYLOAD = {0x00, 0x07, 0x00, 0x00}; // a PingRequest as it travels encrypted

} // namespace

TEST(Noise, AgreesWithAnIndependentImplementation)
{
    const char* python = "/usr/bin/python3";
    // Not beside __FILE__: a compiler cache may name the source relative to the build folder.
    const std::filesystem::path script = std::filesystem::path(HYGROWART_ESPHOME_TEST_DIR) / "noise_reference.py";
    // A missing interpreter skips the test. A script that exits with an error fails it further
    // down, with its error output in the message.
    if (!std::filesystem::exists(python)) {
        GTEST_SKIP() << "no /usr/bin/python3 with dissononce";
    }
    const Key32 psk = filled(0x11);
    const Key32 initiator_key = filled(0x01);
    const Key32 responder_key = filled(0x02);
    const Bytes prologue = noise_prologue({});
    QProcess reference;
    // The script takes its values by position: shared key, prologue, the initiator's key, the
    // responder's key and the payload, all in hex.
    reference.start(QString::fromUtf8(python),
        {QString::fromStdString(script.string()), QString::fromStdString(hex(psk)),
            QString::fromStdString(hex(prologue)), QString::fromStdString(hex(initiator_key)),
            QString::fromStdString(hex(responder_key)), QString::fromStdString(hex(PAYLOAD))});
    // Also false when the process could not be started at all.
    ASSERT_TRUE(reference.waitForFinished(30000));
    ASSERT_EQ(reference.exitCode(), 0) << reference.readAllStandardError().toStdString();
    const QStringList lines = QString::fromUtf8(reference.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    // One line each for the first handshake message, the answer, the client's sealed payload and
    // the server's. An ASSERT, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 4);

    // The fixed keys passed last are the ones given to the script. Without them each run would
    // produce other messages and nothing could be compared.
    NoiseHandshake initiator(true, psk, prologue, initiator_key);
    NoiseHandshake responder(false, psk, prologue, responder_key);
    const Bytes first = initiator.write_message();
    EXPECT_EQ(first.size(), NoiseHandshake::MESSAGE_BYTES);
    EXPECT_EQ(hex(first), lines[0].toStdString());
    responder.read_message(first);
    const Bytes second = responder.write_message();
    EXPECT_EQ(hex(second), lines[1].toStdString());
    initiator.read_message(second);
    ASSERT_TRUE(initiator.finished());
    ASSERT_TRUE(responder.finished());

    NoiseTransport client = initiator.split();
    NoiseTransport server = responder.split();
    const Bytes sealed_by_client = client.send.encrypt({}, PAYLOAD);
    EXPECT_EQ(hex(sealed_by_client), lines[2].toStdString());
    // Same payload as the client's but compared with a line of its own, since each direction has
    // its own key.
    EXPECT_EQ(hex(server.send.encrypt({}, PAYLOAD)), lines[3].toStdString());
    EXPECT_EQ(server.receive.decrypt({}, sealed_by_client), PAYLOAD);
}

TEST(Noise, RandomKeysAgreeAndNoncesAdvancePerDirection)
{
    const Key32 psk = filled(0x5a);
    // Leaves out the last argument, so the handshake makes its own key for this run.
    NoiseHandshake initiator(true, psk, noise_prologue({}));
    NoiseHandshake responder(false, psk, noise_prologue({}));
    responder.read_message(initiator.write_message());
    initiator.read_message(responder.write_message());
    NoiseTransport client = initiator.split();
    NoiseTransport server = responder.split();
    const Bytes first = client.send.encrypt({}, PAYLOAD);
    const Bytes again = client.send.encrypt({}, PAYLOAD);
    EXPECT_NE(first, again); // a fresh nonce for every message
    // Decrypted in the order of sending: the receiver counts nonces along with the sender, and the
    // second message would be refused before the first.
    EXPECT_EQ(server.receive.decrypt({}, first), PAYLOAD);
    EXPECT_EQ(server.receive.decrypt({}, again), PAYLOAD);
    // Out of order or altered: refused.
    Bytes altered = client.send.encrypt({}, PAYLOAD);
    // Flips a single bit of the ciphertext, which the authentication tag must reveal.
    altered[1] ^= 0x40;
    EXPECT_THROW(server.receive.decrypt({}, altered), NoiseError);
    // Shorter than the 16-byte tag alone, so there is nothing that could be decrypted.
    EXPECT_THROW(server.receive.decrypt({}, Bytes(8)), NoiseError);
}

TEST(Noise, AWrongKeyOrPrologueFailsTheResponderAndAWrongAnswerTheInitiator)
{
    NoiseHandshake initiator(true, filled(1), noise_prologue({}));
    NoiseHandshake responder(false, filled(2), noise_prologue({}));
    // With another shared key the first message already fails, so the responder never gets as far
    // as answering.
    EXPECT_THROW(responder.read_message(initiator.write_message()), NoiseError);

    const Bytes hello = {0x42};
    // The shared key is the same here; the prologue made from a different hello is enough to make
    // the first message fail.
    NoiseHandshake other_prologue(false, filled(1), noise_prologue(hello));
    NoiseHandshake client(true, filled(1), noise_prologue({}));
    EXPECT_THROW(other_prologue.read_message(client.write_message()), NoiseError);

    // A second message from a responder with another key: one that answered a first message made
    // with its own key, as a proxy set up with another key would.
    NoiseHandshake honest(true, filled(3), noise_prologue({}));
    (void)honest.write_message();
    NoiseHandshake other_client(true, filled(4), noise_prologue({}));
    NoiseHandshake other_proxy(false, filled(4), noise_prologue({}));
    other_proxy.read_message(other_client.write_message());
    // The initiator has to have written its own first message before it can read an answer, hence
    // the discarded one above.
    EXPECT_THROW(honest.read_message(other_proxy.write_message()), NoiseError);
    // After a failed answer there must be no transport keys to take out.
    EXPECT_THROW((void)honest.split(), NoiseError);

    // A second message changed on the way, from a responder with the right key.
    NoiseHandshake trusting(true, filled(3), noise_prologue({}));
    NoiseHandshake responder_with_key(false, filled(3), noise_prologue({}));
    responder_with_key.read_message(trusting.write_message());
    Bytes reply = responder_with_key.write_message();
    // Changes one bit in the last byte, part of the tag at the end of the message.
    reply.back() ^= 1;
    EXPECT_THROW(trusting.read_message(reply), NoiseError);
    // One byte short of a 32-byte public key and a 16-byte tag. The handshake has already failed
    // once here and must go on refusing.
    EXPECT_THROW(trusting.read_message(Bytes(47)), NoiseError);
    EXPECT_THROW((void)trusting.split(), NoiseError);
}

TEST(Noise, TheKeyIsBase64OfExactly32Bytes)
{
    // Blanks around the text are ignored, as pasted keys may have them.
    const auto key = decode_noise_psk("  AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=  ");
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)[0], 0);
    EXPECT_EQ((*key)[31], 31);
    // Length and form are both strict: missing padding and characters after it are refused instead
    // of being put right.
    for (const char* wrong : {"", "   ", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", // 31 bytes
             "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==", // 34 bytes
             "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", // no padding
             "AALHJkPWKnhFMUiRWF4HUjSBAdHRDVCMBUwdCjrrDy1=d", "Passwort123"}) {
        EXPECT_FALSE(decode_noise_psk(wrong)) << wrong;
    }
    // The fixed text is followed by two zero bytes when the hello is empty. Both sides must build
    // exactly these bytes, or the first message fails as shown above.
    EXPECT_EQ(noise_prologue({}), (Bytes {'N', 'o', 'i', 's', 'e', 'A', 'P', 'I', 'I', 'n', 'i', 't', 0, 0}));
}
