// The error objects of the SSL 3.0 layer.

// this folder
#include "crypto/CRYTLSErrors.h"

// Defines one constant object per failure of the secure layer. Functions return the address of an
// object, and a null pointer means success, so callers can tell errors apart by comparing pointers
// without reading the text. constinit has each object built at compile time, so it is usable even
// while other static objects are being constructed. The included header declares them extern,
// which gives these const objects linkage beyond this file.
constinit const ZTConstantString TLSRecordVersionError{"TLS record version is not 3.x"};
constinit const ZTConstantString TLSRecordLengthError{"TLS record length is too long"};
constinit const ZTConstantString TLSBlockVersionError{"TLS block version is incorrect"};
constinit const ZTConstantString TLSCipheredTooLongError{"TLS ciphered fragment is too long"};
constinit const ZTConstantString TLSCompressedTooLongError{"TLS compressed fragment is too long"};
constinit const ZTConstantString TLSBadMACError{"TLS block signature is incorrect"};
constinit const ZTConstantString TLSPlainTooLongError{"TLS plain text fragment is too long"};
constinit const ZTConstantString TLSWriteAbortedError{"TLS write failed: secure connection has been aborted"};
constinit const ZTConstantString TLSChannelWriteError{"TLS channel write failed"};
constinit const ZTConstantString TLSKeyMaterialError{"requested key material is too long"};
constinit const ZTConstantString TLSNotChangeCipherError{"not a TLS 'change_cipher' record"};
constinit const ZTConstantString TLSNotDataRecordError{"TLS record recieved is not a data record"};
constinit const ZTConstantString TLSAlertReceivedError{"TLS alert record received"};
constinit const ZTConstantString TLSClosedByPeerError{"TLS connection is being closed by peer"};
constinit const ZTConstantString TLSUnknownAlertError{"TLS alert record of an unknown type was received"};
constinit const ZTConstantString TLSPushFailedError{"failed to push data into TLS raw buffer"};
constinit const ZTConstantString TLSPlainHTTPError{"Plain-Text HTTP request on a secure port"};
constinit const ZTConstantString TLSSSL2NotSupportedError{"SSLv2 is not supported"};
constinit const ZTConstantString TLSNotSSL2HelloError{"Not a SSLv2 'hello' block"};
constinit const ZTConstantString TLSSSL2FormatError{"SSLv2 client-hello format error"};
constinit const ZTConstantString TLSNoCipherError{"none of client TLS cipher methods is supported"};
// The client returns this when the server's first handshake message is not of type 2.
constinit const ZTConstantString TLSNotHelloError{"not a TLS 'hello' record"};
constinit const ZTConstantString TLSHelloFormatError{"TLS 'client-hello' format error"};
constinit const ZTConstantString TLSNoCompressionError{"none of client TLS compression methods is supported"};
constinit const ZTConstantString TLSResumeCipherError{"resume request has a wrong cipher"};
constinit const ZTConstantString TLSResumeVersionError{"resume request has a wrong version"};
constinit const ZTConstantString TLSHandshakeError{"TLS handshake error"};
constinit const ZTConstantString TLSNotKeyExchangeError{"not a TLS 'client_key_exchange' record"};
// The client half uses this as well: for a certificate without an RSA key, a suite code outside
// its range, an unsuitable block length or a failed encryption.
constinit const ZTConstantString TLSKeyExchangeCipherError{"cannot process client key exchange for the selected cipher"};
// Stands for a wrong message type, while the next one stands for a Finished of the wrong length or
// with the wrong hashes.
constinit const ZTConstantString TLSNotFinishedError{"not a TLS 'finished' record"};
constinit const ZTConstantString TLSFinishedError{"TLS negotiation 'finished' check failed"};
// Covers two cases in readHandShakeRecord: a record of another type, and a gathered message longer
// than the limit.
constinit const ZTConstantString TLSNotHandshakeError{"not a TLS handshake-type record"};
constinit const ZTConstantString TLSServerHelloFormatError{"TLS server-hello format error"};
// Also returned when the server picks a compression method other than 0.
constinit const ZTConstantString TLSServerCipherError{"server TLS cipher method is not supported"};
constinit const ZTConstantString TLSNotCertificateError{"not a TLS 'certificate' record"};
constinit const ZTConstantString TLSCertificateFormatError{"TLS 'certificate' record format error"};
// Replaces the parser's own error, whose text is found in the log.
constinit const ZTConstantString TLSCertificateParseError{"failed to parse the server certificate"};
constinit const ZTConstantString TLSCertificateNotYetError{"server certificate is not valid yet"};
constinit const ZTConstantString TLSCertificateExpiredError{"server certificate is expired"};
constinit const ZTConstantString TLSSubjectFormatError{"server certificate 'Subject' has an incorrect format"};
// Returned as well when the subject holds no common name at all.
constinit const ZTConstantString TLSNameMismatchError{"the certificate 'Subject' name does not match the addressed server name"};
// Answers message type 12, after an alert has been sent.
constinit const ZTConstantString TLSServerKeyExchangeError{"TLS 'server key exchange' is not accepted"};
constinit const ZTConstantString TLSCertRequestFormatError{"TLS 'certificate request' format error"};
// Tested after an optional certificate request has been passed over, so it can concern the second
// message read.
constinit const ZTConstantString TLSNotHelloDoneError{"not a TLS 'server_hello_done' record"};
