#!/usr/bin/python3
"""Runs Noise_NNpsk0_25519_ChaChaPoly_SHA256 with dissononce, an independent implementation, for
the handshake test: both roles with fixed ephemeral keys, then one transport message each way.

Arguments (hex): psk prologue initiator_ephemeral responder_ephemeral payload.
Prints (hex, one per line): message 1, message 2, payload sealed by the initiator, payload
sealed by the responder.
"""
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.NN import NNHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier


class FixedEphemeralDH(X25519DH):
    """dissononce draws the ephemeral key itself; the test needs it fixed."""

    def __init__(self, ephemeral):
        super().__init__()
        self._ephemeral = ephemeral

    def generate_keypair(self, privatekey=None):
        return super().generate_keypair(privatekey or PrivateKey(self._ephemeral))


def party(initiator, prologue, ephemeral, psk):
    dh = FixedEphemeralDH(ephemeral)
    state = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    pattern = PSKPatternModifier(0).modify(NNHandshakePattern())
    state.initialize(pattern, initiator, prologue, psks=(psk,))
    return state


def main():
    psk, prologue, e_init, e_resp, payload = (bytes.fromhex(argument) for argument in sys.argv[1:6])
    initiator = party(True, prologue, e_init, psk)
    responder = party(False, prologue, e_resp, psk)
    first = bytearray()
    initiator.write_message(b"", first)
    responder.read_message(bytes(first), bytearray())
    second = bytearray()
    # dissononce returns (initiator-to-responder, responder-to-initiator) for both roles.
    to_responder, to_initiator = responder.write_message(b"", second)
    initiator.read_message(bytes(second), bytearray())
    sealed_by_initiator = to_responder.encrypt_with_ad(b"", payload)
    sealed_by_responder = to_initiator.encrypt_with_ad(b"", payload)
    print(first.hex())
    print(second.hex())
    print(sealed_by_initiator.hex())
    print(sealed_by_responder.hex())


if __name__ == "__main__":
    main()
