// Cryptography set-up. So far only its start-up and shutdown calls exist.
#pragma once

class VCryptography {
public:
    // After the server-wide settings: random generator, server key and certificate.
    static void init();
    // Last in the retirement order.
    static void retire();
};
