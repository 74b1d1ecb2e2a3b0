#pragma once
// Reading one request (head and body) from a connection's stream.
#include "server/ServerStreams.h"
#include "server/VELM_Local_Server_Handler.h"

namespace velm::server {

enum class ReadOutcome { Complete, NoRequest, BodyTooLarge };

// Reads one request head (until headDeadline) and its body (until a deadline set once the head
// is complete). Content-Length is honoured in any letter case; a body above the limit is not read.
ReadOutcome ReadRequest(Stream& stream, Deadline headDeadline, VELM_Http_Request& out);

}  // namespace velm::server
