// The local RD API server's object: construction, stop on destruction, the shared values.
// Its jobs live in files of their own: ServerStreams (plain and TLS streams with deadlines),
// ServerRequestReader (one request from a stream), ServerResponses (response framing), ServerTls
// (trust store and TLS set-up), ServerListener (listeners, accept loop, worker pool) and
// ServerDispatch (RD API dispatch).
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
