// Bytes from an ESPHome proxy, or from anything answering on its port: the frame parser in both
// framings, the Noise handshake of both sides (the client reading a proxy's answer, the simulator
// reading a client's first message) and the transport, the protobuf decoders of every message we
// read, and the advertisement decoders behind them.

#include "sensors/esphome/api_frame.h"
#include "sensors/esphome/api_stream.h"
#include "sensors/esphome/noise.h"
#include "sensors/esphome_proxy.h"

namespace {

using namespace hygrowart;
using namespace hygrowart::esphome;

void decode_message(const ApiMessage& message)
{
    try {
        switch (static_cast<MessageType>(message.type)) {
        case MessageType::hello_response:
            (void)decode_hello_response(message.payload);
            break;
        case MessageType::connect_response:
            (void)decode_connect_response(message.payload);
            break;
        case MessageType::device_info_response:
            (void)proxy_feature_flags(decode_device_info_response(message.payload));
            break;
        case MessageType::ble_advertisement:
            (void)decode_advertisement(decode_parsed_advertisement(message.payload), Timestamp {});
            break;
        case MessageType::ble_raw_advertisements:
            for (const auto& advertisement : decode_raw_advertisements(message.payload).advertisements) {
                (void)decode_raw_advertisement(advertisement, Timestamp {});
            }
            break;
        default:
            (void)decode_hello_request(message.payload);
            (void)decode_subscribe_request(message.payload);
        }
    } catch (const ApiDecodeError&) {
    }
}

// One finished handshake, made once: every input starts from copies of its cipher states.
const NoiseTransport& transport_pair(bool client)
{
    static const auto pair = [] {
        Key32 psk {};
        psk.fill(7);
        Key32 first {};
        first.fill(1);
        Key32 second {};
        second.fill(2);
        NoiseHandshake initiator(true, psk, noise_prologue({}), first);
        NoiseHandshake responder(false, psk, noise_prologue({}), second);
        responder.read_message(initiator.write_message());
        initiator.read_message(responder.write_message());
        return std::pair {initiator.split(), responder.split()};
    }();
    return client ? pair.first : pair.second;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    switch (data[0] % 5) {
    case 0: { // a plaintext stream, fed in two pieces
        FrameBuffer buffer;
        const std::size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);
        try {
            buffer.append(input.first(cut));
            while (const auto message = buffer.next_plaintext()) {
                decode_message(*message);
            }
            buffer.append(input.subspan(cut));
            while (const auto message = buffer.next_plaintext()) {
                decode_message(*message);
            }
        } catch (const FrameError&) {
        }
        break;
    }
    case 1: { // an encrypted stream as it arrives: frames that must authenticate
        FrameBuffer buffer;
        CipherState receive = transport_pair(true).receive;
        try {
            buffer.append(input);
            while (const auto body = buffer.next_noise()) {
                decode_message(parse_noise_message(receive.decrypt({}, *body)));
            }
        } catch (const FrameError&) {
        } catch (const NoiseError&) {
        }
        break;
    }
    case 2: { // what a genuine proxy could encrypt: any plaintext, sealed and opened again
        CipherState send = transport_pair(false).send;
        CipherState receive = transport_pair(true).receive;
        try {
            decode_message(parse_noise_message(receive.decrypt({}, send.encrypt({}, input))));
        } catch (const FrameError&) {
        }
        break;
    }
    case 3: { // our side: the client, having sent its first message, reads what came back
        Key32 psk {};
        psk.fill(7);
        Key32 ephemeral {};
        ephemeral.fill(1);
        NoiseHandshake initiator(true, psk, noise_prologue({}), ephemeral);
        (void)initiator.write_message();
        FrameBuffer buffer;
        try {
            buffer.append(input);
            // The proxy's hello frame, then its handshake frame: 0x00 and Noise message 2.
            const auto hello = buffer.next_noise();
            const auto reply = buffer.next_noise();
            if (hello && reply && !reply->empty() && (*reply)[0] == 0x00) {
                initiator.read_message(std::span(*reply).subspan(1));
                CipherState receive = initiator.split().receive;
                while (const auto body = buffer.next_noise()) {
                    decode_message(parse_noise_message(receive.decrypt({}, *body)));
                }
            }
        } catch (const FrameError&) {
        } catch (const NoiseError&) {
        }
        try {
            NoiseHandshake bare(true, psk, noise_prologue({}), ephemeral);
            (void)bare.write_message();
            bare.read_message(input);
        } catch (const NoiseError&) {
        }
        break;
    }
    default: { // the proxy's side: a client's handshake message, and raw advertising data
        Key32 psk {};
        psk.fill(7);
        try {
            NoiseHandshake responder(false, psk, noise_prologue({}));
            responder.read_message(input);
        } catch (const NoiseError&) {
        }
        (void)advertising_fields(input);
        (void)decode_raw_advertisement(
            RawAdvertisement {0xA4C138123456ULL, -60, 0, {input.begin(), input.end()}}, Timestamp {});
    }
    }
    return 0;
}
