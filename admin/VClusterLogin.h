// VClusterLogin: the cluster login's token and the proofs both sides give of the cluster
// secret. The token is the Base64 of the RC4 encryption of the connection descriptor (both
// addresses and ports) under HMAC-SHA1(secret, challenge, descriptor); the accepting side
// answers with an HMAC over the connecting side's nonce, so neither side logs in to or
// registers with a server that lacks the secret. Pure functions on the secret; any thread.
// No errors: a false result is a failed proof or a malformed line.
#pragma once

// system
#include <string>
#include <string_view>

class VClusterLogin {
public:
    // Longest token and nonce the login line may hold.
    static constexpr unsigned int maxTokenLength = 200;
    static constexpr unsigned int nonceLength = 32;

    // "a.b.c.d:port>a.b.c.d:port": the connecting side, then the accepting side.
    static std::string descriptor(unsigned int connectingAddress, int connectingPort,
                                  unsigned int acceptingAddress, int acceptingPort);
    // False without a secret.
    static bool formToken(std::string_view challenge, const std::string& descriptor,
                          std::string& token);
    static bool checkToken(std::string_view challenge, const std::string& descriptor,
                           std::string_view token);
    // The accepting side's answer: hexadecimal, checked in constant time.
    static bool formProof(std::string_view challenge, std::string_view nonce,
                          const std::string& descriptor, std::string& proof);
    static bool checkProof(std::string_view challenge, std::string_view nonce,
                           const std::string& descriptor, std::string_view proof);
    // A new random nonce of nonceLength hexadecimal digits.
    static std::string newNonce();

    // What follows the word CLUSTER: blanks, the token (Base64 alphabet), one blank, the nonce
    // (nonceLength hexadecimal digits), nothing after. False for anything else.
    static bool readLoginLine(std::string_view rest, std::string& token, std::string& nonce);
    // A CTL request after the word CTL: number (at most 9 characters), verb (at most 19),
    // account and domain names (at most 254 each, bare or as quoted strings); the names may
    // be absent (NOOP, QUIT). False when a field is too long or malformed; number is then
    // what could be read of it.
    struct CTLRequest {
        std::string number, verb, name, domain;
    };
    static bool readCTLLine(std::string_view rest, CTLRequest& request);
    // The challenge at the end of a PWD greeting ("<" ... ">"); empty when there is none.
    static std::string greetingChallenge(std::string_view greeting);
};
