// The local RD API server's object: construction, stop on destruction, the shared values.
// Its jobs live in files of their own: ServerStreams (non-blocking plain and TLS streams),
// ServerRequestReader (one request from the bytes of a connection), ServerResponses (response
// framing), ServerTls (trust store and TLS set-up), ServerListener (listeners, start and stop,
// the event loop of the accept thread, the worker pool and the key-exchange thread),
// ServerConnections (each connection's steps and deadline) and ServerDispatch (RD API dispatch).
#include "server/VELM_Local_Server_Handler.h"

#include <ctime>

#include "server/ServerTls.h"  // the TLS state is destroyed here

VELM_Local_Server_Handler::VELM_Local_Server_Handler(VELM_RD_Operations* operations, bool localhostOriginOnly,
                                                     Ports ports)
    : operations_(operations),
      localhostOriginOnly_(localhostOriginOnly),
      ports_(ports),
      currentPort_(ports.firstRangePort),
      lastCheckTime_(static_cast<int64_t>(std::time(nullptr))) {}

VELM_Local_Server_Handler::VELM_Local_Server_Handler(VELM_RD_Operations* operations, bool localhostOriginOnly)
    : VELM_Local_Server_Handler(operations, localhostOriginOnly, Ports{}) {}

VELM_Local_Server_Handler::~VELM_Local_Server_Handler() { StopRDServiceServer(); }

void VELM_Local_Server_Handler::UpdateLastCheckTime(time_t seconds) { lastCheckTime_.store(static_cast<int64_t>(seconds)); }

int VELM_Local_Server_Handler::CurrentPort() const { return currentPort_.load(); }
