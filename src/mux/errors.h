// The multiplexer's errors, recognised through any wrapping with base::Is.
#pragma once

#include "base/error.h"

namespace mux {

// "mux: session closed": Open and Accept wrap it (with the cause) when the
// session has shut down or the peer closed the connection.
extern const base::Error ErrSessionClosed;

extern const base::Error ErrSessionShutdown;         // "session shutdown"
extern const base::Error ErrStreamsExhausted;        // "streams exhausted"
extern const base::Error ErrRemoteGoAway;            // "remote end is not accepting connections"
extern const base::Error ErrStreamClosed;            // "stream closed"
extern const base::Error ErrConnectionReset;         // "connection reset"
extern const base::Error ErrTimeout;                 // "i/o deadline reached" (IsTimeout)
extern const base::Error ErrConnectionWriteTimeout;  // "connection write timeout" (IsTimeout)
extern const base::Error ErrKeepAliveTimeout;        // "keepalive timeout"
extern const base::Error ErrInvalidVersion;          // "invalid protocol version"
extern const base::Error ErrInvalidMsgType;          // "invalid msg type"
extern const base::Error ErrRecvWindowExceeded;      // "recv window exceeded"
extern const base::Error ErrUnexpectedFlag;          // "unexpected flag"
extern const base::Error ErrDuplicateStream;         // "duplicate stream initiated"
extern const base::Error ErrRemoteProtocolError;     // peer's GO_AWAY with code 1
extern const base::Error ErrRemoteInternalError;     // peer's GO_AWAY with code 2
extern const base::Error ErrUnexpectedGoAway;        // peer's GO_AWAY with any other code

}  // namespace mux
