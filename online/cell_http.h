// cellHttp and cellHttps: a small blocking HTTP/1.1 client. Each request of a transaction goes out
// on a new TCP connection; a URI with the https scheme (any case) runs over TLS 1.2 or later,
// verified against the system's certificates and the URI's host name or address, so a request is
// never sent to a peer that could not prove who it is. Bodies are delimited by Content-Length, by
// chunked transfer coding or by the end of the connection, and are received straight into guest
// memory. cellHttps itself keeps only its initialised flag: certificates the game passes are not
// used, so a server trusted only through them is refused.
//
// Main-table rows. Calls on one transaction are serialised; AbortTransaction (and Destroy, End)
// shut the transaction's connection down first, so a thread blocked in its send or receive wakes.
// Credentials and query strings never reach the log.
#pragma once

#include <cstdint>

#define CELL_HTTP_MAIN(name) \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
CELL_HTTP_MAIN(cellHttpInit_hle);
CELL_HTTP_MAIN(cellHttpEnd_hle);
CELL_HTTP_MAIN(cellHttpCreateClient_hle);
CELL_HTTP_MAIN(cellHttpDestroyClient_hle);
CELL_HTTP_MAIN(cellHttpCreateTransaction_hle);
CELL_HTTP_MAIN(cellHttpDestroyTransaction_hle);
CELL_HTTP_MAIN(cellHttpSendRequest_hle);
CELL_HTTP_MAIN(cellHttpRecvResponse_hle);
CELL_HTTP_MAIN(cellHttpResponseGetStatusCode_hle);
CELL_HTTP_MAIN(cellHttpResponseGetContentLength_hle);
CELL_HTTP_MAIN(cellHttpResponseGetAllHeaders_hle);
CELL_HTTP_MAIN(cellHttpGetResponseContentLength_hle);
CELL_HTTP_MAIN(cellHttpGetStatusCode_hle);
CELL_HTTP_MAIN(cellHttpSetResolveTimeOut_hle);
CELL_HTTP_MAIN(cellHttpSetConnectTimeOut_hle);
CELL_HTTP_MAIN(cellHttpSetSendTimeOut_hle);
CELL_HTTP_MAIN(cellHttpSetRecvTimeOut_hle);
CELL_HTTP_MAIN(cellHttpSetRequestContentLength_hle);
CELL_HTTP_MAIN(cellHttpAddRequestHeader_hle);
CELL_HTTP_MAIN(cellHttpAbortTransaction_hle);
CELL_HTTP_MAIN(cellHttpsInit_hle);
CELL_HTTP_MAIN(cellHttpsEnd_hle);
CELL_HTTP_MAIN(cellHttpsSetCACert_hle);
CELL_HTTP_MAIN(cellHttpsSetClientCert_hle);
CELL_HTTP_MAIN(cellHttpsClearCerts_hle);
CELL_HTTP_MAIN(cellHttpsSetVerifyLevel_hle);
CELL_HTTP_MAIN(cellHttpsGetCertInfo_hle);
#undef CELL_HTTP_MAIN
