// The error objects of the SSL 3.0 record layer and both handshakes (CRYTLSErrors.cpp), compared
// by identity; the texts are what the sessions log.
#pragma once

// foundation
#include "foundation/ZTError.h"

// Error objects of the record layer and handshakes, compared by identity.
extern const ZTConstantString TLSRecordVersionError;        // "TLS record version is not 3.x"
extern const ZTConstantString TLSRecordLengthError;         // "TLS record length is too long"
extern const ZTConstantString TLSBlockVersionError;         // "TLS block version is incorrect"
extern const ZTConstantString TLSCipheredTooLongError;      // "TLS ciphered fragment is too long"
extern const ZTConstantString TLSCompressedTooLongError;    // "TLS compressed fragment is too long"
extern const ZTConstantString TLSBadMACError;               // "TLS block signature is incorrect"
extern const ZTConstantString TLSPlainTooLongError;         // "TLS plain text fragment is too long"
extern const ZTConstantString TLSWriteAbortedError;
extern const ZTConstantString TLSChannelWriteError;         // "TLS channel write failed"
extern const ZTConstantString TLSKeyMaterialError;
extern const ZTConstantString TLSNotChangeCipherError;
extern const ZTConstantString TLSNotDataRecordError;
extern const ZTConstantString TLSAlertReceivedError;        // "TLS alert record received"
extern const ZTConstantString TLSClosedByPeerError;         // "TLS connection is being closed by peer"
extern const ZTConstantString TLSUnknownAlertError;
extern const ZTConstantString TLSPushFailedError;           // "failed to push data into TLS raw buffer"
extern const ZTConstantString TLSPlainHTTPError;            // "Plain-Text HTTP request on a secure port"
extern const ZTConstantString TLSSSL2NotSupportedError;     // "SSLv2 is not supported"
extern const ZTConstantString TLSNotSSL2HelloError;
extern const ZTConstantString TLSSSL2FormatError;
extern const ZTConstantString TLSNoCipherError;             // "none of client TLS cipher methods is supported"
extern const ZTConstantString TLSNotHelloError;             // "not a TLS 'hello' record"
extern const ZTConstantString TLSHelloFormatError;          // "TLS 'client-hello' format error"
extern const ZTConstantString TLSNoCompressionError;
extern const ZTConstantString TLSResumeCipherError;         // "resume request has a wrong cipher"
extern const ZTConstantString TLSResumeVersionError;
extern const ZTConstantString TLSHandshakeError;            // "TLS handshake error"
extern const ZTConstantString TLSNotKeyExchangeError;
extern const ZTConstantString TLSKeyExchangeCipherError;
extern const ZTConstantString TLSNotFinishedError;
extern const ZTConstantString TLSFinishedError;             // "TLS negotiation 'finished' check failed"
extern const ZTConstantString TLSNotHandshakeError;         // "not a TLS handshake-type record"
extern const ZTConstantString TLSServerHelloFormatError;    // "TLS server-hello format error"
extern const ZTConstantString TLSServerCipherError;         // "server TLS cipher method is not supported"
extern const ZTConstantString TLSNotCertificateError;
extern const ZTConstantString TLSCertificateFormatError;
extern const ZTConstantString TLSCertificateParseError;     // "failed to parse the server certificate"
extern const ZTConstantString TLSCertificateNotYetError;    // "server certificate is not valid yet"
extern const ZTConstantString TLSCertificateExpiredError;   // "server certificate is expired"
extern const ZTConstantString TLSSubjectFormatError;
extern const ZTConstantString TLSNameMismatchError;
extern const ZTConstantString TLSServerKeyExchangeError;    // a server key exchange is refused
extern const ZTConstantString TLSCertRequestFormatError;
extern const ZTConstantString TLSNotHelloDoneError;
