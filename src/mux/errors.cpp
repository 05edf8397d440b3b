// The multiplexer's error values.
#include "mux/errors.h"

namespace mux {

// Defines the shared error values that the rest of the multiplexer returns and compares against.
// The header's extern declarations give these const objects external linkage, so it must stay
// included here.
const base::Error ErrSessionClosed = base::New("mux: session closed");
// Also the default cause when Core::shutdown gets an empty error.
const base::Error ErrSessionShutdown = base::New("session shutdown");
// Core::Open returns this once nextStreamID yields 0, its sign that no identifier is left below
// kStreamIDLimit.
const base::Error ErrStreamsExhausted = base::New("streams exhausted");
const base::Error ErrRemoteGoAway = base::New("remote end is not accepting connections");
const base::Error ErrStreamClosed = base::New("stream closed");
const base::Error ErrConnectionReset = base::New("connection reset");
const base::Error ErrTimeout = base::NewTimeout("i/o deadline reached");
const base::Error ErrConnectionWriteTimeout = base::NewTimeout("connection write timeout");
const base::Error ErrKeepAliveTimeout = base::New("keepalive timeout");
const base::Error ErrInvalidVersion = base::New("invalid protocol version");
const base::Error ErrInvalidMsgType = base::New("invalid msg type");
const base::Error ErrRecvWindowExceeded = base::New("recv window exceeded");
const base::Error ErrUnexpectedFlag = base::New("unexpected flag");
const base::Error ErrDuplicateStream = base::New("duplicate stream initiated");
const base::Error ErrRemoteProtocolError = base::New("remote end reported a protocol error");
const base::Error ErrRemoteInternalError = base::New("remote end reported an internal error");
// Core::handleGoAway wraps this with the code, so code 7 reads "unexpected GO_AWAY received (code
// 7)".
const base::Error ErrUnexpectedGoAway = base::New("unexpected GO_AWAY received");

}  // namespace mux
