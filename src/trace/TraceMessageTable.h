// SPDX-License-Identifier: MIT
// The message definitions of the trace channel: the provider's control GUID,
// one message GUID per source module, and every message with its number,
// level and format text. The module sends only (GUID, number, arguments); an
// offline formatter turns them into text with this table.
//
// An X-macro list without an include guard: the includer defines the macros
// it needs, the others expand to nothing. Numbers are fixed once given (a
// formatter of an older build must still read newer traces): append new
// messages at the end of their module with the next number; never renumber.
//
// Format conversions, one per argument in order, each naming its wire kind:
//   %u %d %x    32-bit integer (4 bytes)
//   %llu %llx   64-bit integer (8 bytes)
//   %p          pointer (8 bytes)
//   %s          byte string with its NUL ("NULL" for a null pointer)
//   %S          UTF-16 string with its terminator ("NULL" for null, "<NULL>" for empty)
//
// Nothing here may name a secret: header values, bodies, URLs and query
// strings never become arguments; lengths, ids, codes and verdicts do.

#ifndef QUOR_TRACE_PROVIDER
#define QUOR_TRACE_PROVIDER(...)
#endif
#ifndef QUOR_TRACE_MODULE
#define QUOR_TRACE_MODULE(module, flag, description, ...)
#endif
#ifndef QUOR_TRACE_MESSAGE
// A row's position, not its number, becomes its TRACE_MSG_ value and its index in
// kTraceMessageInfo. DIGEST has eight rows, so SCAN_DATA_NEW_RECORD has index 8 while its number
// is 10, the same number as DIGEST_RESET; only the module GUID tells those two apart in a trace.
// Gaps in the numbers, such as TABLE going from 11 to 13, are therefore harmless. The name must be
// unique across all modules, since it forms an enumerator and a duplicate would not compile. The
// format is not compared with a trace point's arguments, so count, order and width must be matched
// by hand.
#define QUOR_TRACE_MESSAGE(module, number, name, level, format)
#endif

// clang-format off

// Control GUID {f622197c-068b-48f1-b7f9-fdefdc2b34bd}.
QUOR_TRACE_PROVIDER(0xf622197c, 0x068b, 0x48f1, 0xb7, 0xf9, 0xfd, 0xef, 0xdc, 0x2b, 0x34, 0xbd)

// (module, component flag, description, message GUID)
QUOR_TRACE_MODULE(DIGEST, TRACE_FLAG_COMMON, "body digest routines",  //
                  0xf2548ed2, 0x8712, 0x4577, 0xb7, 0x2d, 0x19, 0x4d, 0x15, 0x26, 0x66, 0xb1)
QUOR_TRACE_MODULE(SCAN_DATA, TRACE_FLAG_FRAMEWORK, "scan data container",  //
                  0x86dec5d7, 0x08b4, 0x4e9f, 0x97, 0xe2, 0x23, 0x41, 0xb0, 0x18, 0xf5, 0x79)
QUOR_TRACE_MODULE(BASE, TRACE_FLAG_FRAMEWORK, "protocol-handler base and session registry",  //
                  0x4282f12f, 0xaf46, 0x4872, 0x8e, 0x29, 0x1b, 0xe9, 0x94, 0x06, 0x23, 0x89)
QUOR_TRACE_MODULE(TABLE, TRACE_FLAG_HTTP, "transaction table",  //
                  0xc413c09a, 0x2741, 0x41fe, 0x85, 0x94, 0x1a, 0xec, 0x85, 0x49, 0x52, 0x25)
QUOR_TRACE_MODULE(FIELD, TRACE_FLAG_HTTP, "header field store and response head parsing",  //
                  0xe366eb6a, 0xf9df, 0x4f51, 0x88, 0x71, 0x28, 0x58, 0x28, 0xd9, 0x0a, 0xe8)
QUOR_TRACE_MODULE(HANDLER, TRACE_FLAG_HTTP, "HTTP handler",  //
                  0x211b8cb6, 0xdcbf, 0x4d77, 0x9a, 0x43, 0x65, 0xac, 0xd4, 0x8b, 0xac, 0x27)
QUOR_TRACE_MODULE(CONFIG, TRACE_FLAG_HTTP, "configuration",  //
                  0x053122e2, 0xeb7c, 0x4279, 0x82, 0xcb, 0x0e, 0xf9, 0xe5, 0xef, 0x98, 0xfb)
QUOR_TRACE_MODULE(STREAM, TRACE_FLAG_HTTP, "stream processor",  //
                  0xad36cc05, 0x4b86, 0x46e1, 0xae, 0x91, 0x2a, 0xdc, 0xb7, 0x22, 0xff, 0x9a)
QUOR_TRACE_MODULE(REQUEST, TRACE_FLAG_HTTP, "request head parsing",  //
                  0xb2e72a83, 0x1a77, 0x4974, 0xae, 0x4b, 0x14, 0x52, 0xdc, 0x91, 0xeb, 0xfe)
QUOR_TRACE_MODULE(SESSION, TRACE_FLAG_HTTP, "session",  //
                  0x45550c44, 0x86eb, 0x4664, 0x9a, 0x39, 0xe9, 0x35, 0x1f, 0xfb, 0xc1, 0x8f)
QUOR_TRACE_MODULE(ENTRY, TRACE_FLAG_HTTP, "library entry point",  //
                  0x7f2a7ca1, 0x4b83, 0x4458, 0xa5, 0xf4, 0x4a, 0xcd, 0x06, 0xac, 0xf1, 0x41)

// (module, number, name, level, format)

// ---- Body digest routines ----------------------------------------------------
QUOR_TRACE_MESSAGE(DIGEST, 10, DIGEST_RESET, 4, "Sha1Reset: context ready")
QUOR_TRACE_MESSAGE(DIGEST, 11, DIGEST_NULL_ARGUMENT, 2, "SHA-1 routine %u (1 reset, 2 update, 3 finish): null argument")
QUOR_TRACE_MESSAGE(DIGEST, 12, DIGEST_UPDATE, 5, "Sha1Update: %llu bytes")
QUOR_TRACE_MESSAGE(DIGEST, 13, DIGEST_AFTER_FINISH, 2, "Sha1Update after the digest was produced: context corrupted")
QUOR_TRACE_MESSAGE(DIGEST, 14, DIGEST_CORRUPTED, 2, "SHA-1 routine %u (2 update, 3 finish): context corrupted (%d)")
QUOR_TRACE_MESSAGE(DIGEST, 15, DIGEST_BAD_INDEX, 2, "Sha1Update: block index %d out of range")
QUOR_TRACE_MESSAGE(DIGEST, 16, DIGEST_LENGTH_OVERFLOW, 2, "Sha1Update: message longer than 2^64 bits")
QUOR_TRACE_MESSAGE(DIGEST, 17, DIGEST_FINISHED, 4, "Sha1Finish: digest produced")

// ---- Scan data container ---------------------------------------------------------
QUOR_TRACE_MESSAGE(SCAN_DATA, 10, SCAN_DATA_NEW_RECORD, 4, "NewRecord: record %p")
QUOR_TRACE_MESSAGE(SCAN_DATA, 11, SCAN_DATA_NO_MEMORY, 2, "AllocMemory of %llu bytes failed")
QUOR_TRACE_MESSAGE(SCAN_DATA, 12, SCAN_DATA_DETACH, 4, "DetachRecord: record %p with %u items to the host")
QUOR_TRACE_MESSAGE(SCAN_DATA, 13, SCAN_DATA_NO_RECORD, 2, "DetachRecord: no record to hand over")
QUOR_TRACE_MESSAGE(SCAN_DATA, 14, SCAN_DATA_ATTACH, 4, "AttachRecord: record %p with %u items from the host")
QUOR_TRACE_MESSAGE(SCAN_DATA, 15, SCAN_DATA_ATTACH_NO_MEMORY, 2, "AttachRecord: no room to track %u items; released")
QUOR_TRACE_MESSAGE(SCAN_DATA, 16, SCAN_DATA_ITEM, 5, "item kind %u storage %u, %u bytes")
QUOR_TRACE_MESSAGE(SCAN_DATA, 17, SCAN_DATA_NULL_TEXT, 2, "item kind %u: null text or data, status -3")
QUOR_TRACE_MESSAGE(SCAN_DATA, 18, SCAN_DATA_BODY_WITHOUT_ITEMS, 2, "SetBody: no item for the body to follow, status -1")
QUOR_TRACE_MESSAGE(SCAN_DATA, 19, SCAN_DATA_TEXT_CUT, 3, "text field at record offset %u cut: %u bytes into %u")
QUOR_TRACE_MESSAGE(SCAN_DATA, 20, SCAN_DATA_RELEASE, 5, "ReleaseAll: record %p, %u items")
QUOR_TRACE_MESSAGE(SCAN_DATA, 21, SCAN_DATA_FILE_REMOVED, 4, "file item removed (status %d)")
QUOR_TRACE_MESSAGE(SCAN_DATA, 22, SCAN_DATA_BODY_RELEASED, 4, "body item of %u bytes released after its scan")

// ---- Protocol-handler base and session registry ----------------------------------
QUOR_TRACE_MESSAGE(BASE, 10, BASE_INIT_ENTER, 4, "Init entry: module %u name %s")
QUOR_TRACE_MESSAGE(BASE, 11, BASE_INIT_CONFIG_FAILED, 2, "Init: LoadConfig returned %d; NotifyError follows")
QUOR_TRACE_MESSAGE(BASE, 12, BASE_INIT_EXIT, 4, "Init exit: %d")
QUOR_TRACE_MESSAGE(BASE, 13, BASE_EXIT_ENTER, 4, "Exit entry: waiting for the host to free every session")
QUOR_TRACE_MESSAGE(BASE, 14, BASE_EXIT_UNLOAD_FAILED, 2, "Exit: UnloadConfig returned %d; NotifyError follows")
QUOR_TRACE_MESSAGE(BASE, 15, BASE_EXIT_EXIT, 4, "Exit exit: %d")
QUOR_TRACE_MESSAGE(BASE, 16, BASE_DEFAULT_OPERATION, 4, "slot %u: the base operation gives its default answer")
QUOR_TRACE_MESSAGE(BASE, 17, REGISTRY_ADD, 4, "AddSession: session %p, %llu registered")
QUOR_TRACE_MESSAGE(BASE, 18, REGISTRY_REMOVE, 4, "RemoveSession: session %p, %llu registered")
QUOR_TRACE_MESSAGE(BASE, 19, REGISTRY_WAIT_ENTER, 4, "WaitForAllSessions entry: %llu registered")
QUOR_TRACE_MESSAGE(BASE, 20, REGISTRY_WAIT_EXIT, 4, "WaitForAllSessions exit: registry empty after %u polls")
QUOR_TRACE_MESSAGE(BASE, 21, BASE_INIT_TABLE_REFUSED, 2, "Init: host table %p lacks a slot the module calls; refused, result -1")

// ---- Transaction table -------------------------------------------------------------
QUOR_TRACE_MESSAGE(TABLE, 10, TABLE_OPEN_TRANSACTION, 5, "FindOrCreate: key %d direction %u: open transaction %p")
QUOR_TRACE_MESSAGE(TABLE, 11, TABLE_CREATED, 4, "transaction %p created for key %d, %u held")
QUOR_TRACE_MESSAGE(TABLE, 13, TABLE_INCONSISTENT, 2, "key %d: list without a first transaction, status 1")
QUOR_TRACE_MESSAGE(TABLE, 14, TABLE_LIMIT, 3, "key %d holds %u transactions: no more until the next clearing")
QUOR_TRACE_MESSAGE(TABLE, 15, TABLE_NO_MEMORY, 2, "key %d: no memory for a transaction")
QUOR_TRACE_MESSAGE(TABLE, 16, TABLE_CLEARED, 4, "Clear: %u transactions dropped")
QUOR_TRACE_MESSAGE(TABLE, 17, TABLE_REMOVED, 4, "transaction %p complete in both directions: dropped, %u held")

// ---- Header field store and response head parsing ------------------------------------
QUOR_TRACE_MESSAGE(FIELD, 10, FIELD_SET, 5, "SetField: id %d, %u bytes, append %u, complete %u")
QUOR_TRACE_MESSAGE(FIELD, 11, FIELD_SET_NAMED, 5, "SetNamedField: name of %u bytes, %u value bytes, append %u, complete %u")
QUOR_TRACE_MESSAGE(FIELD, 12, FIELD_VERSION, 4, "version %u.%u")
QUOR_TRACE_MESSAGE(FIELD, 13, FIELD_VERSION_REJECTED, 2, "ParseVersion: no digit.digit in %u bytes")
QUOR_TRACE_MESSAGE(FIELD, 14, FIELD_BODY_ALLOCATED, 4, "AllocateBody: %u bytes")
QUOR_TRACE_MESSAGE(FIELD, 15, FIELD_BODY_NOTHING, 2, "AllocateBody: nothing to allocate")
QUOR_TRACE_MESSAGE(FIELD, 16, FIELD_BODY_GROWN, 5, "ReserveBody: capacity %u to %u for %u more bytes")
QUOR_TRACE_MESSAGE(FIELD, 17, FIELD_BODY_NO_MEMORY, 2, "body buffer for %u stored plus %u more bytes not obtained; body released")
QUOR_TRACE_MESSAGE(FIELD, 18, FIELD_CONTENT_KIND, 4, "content kind %d after %u bytes")
QUOR_TRACE_MESSAGE(FIELD, 19, RESPONSE_STATUS, 4, "status line: status %d")
QUOR_TRACE_MESSAGE(FIELD, 20, RESPONSE_STATUS_REJECTED, 2, "status line of %u bytes rejected")
QUOR_TRACE_MESSAGE(FIELD, 21, RESPONSE_REQUEST_LINE, 2, "request line (method %d) in the response stream rejected")
QUOR_TRACE_MESSAGE(FIELD, 22, RESPONSE_CONTENT_LENGTH, 4, "response Content-Length %u, framing %d")
QUOR_TRACE_MESSAGE(FIELD, 23, RESPONSE_CHUNKED, 4, "response Transfer-Encoding: chunked")

// ---- HTTP handler ------------------------------------------------------------------------
QUOR_TRACE_MESSAGE(HANDLER, 10, HANDLER_LOAD_CONFIG_ENTER, 4, "LoadConfig entry: module %u")
QUOR_TRACE_MESSAGE(HANDLER, 11, HANDLER_LOAD_CONFIG_NO_HOST, 2, "LoadConfig: no host table or no GetConfig slot")
QUOR_TRACE_MESSAGE(HANDLER, 12, HANDLER_GET_CONFIG_FAILED, 2, "LoadConfig: GetConfig returned %d; configuration unchanged")
QUOR_TRACE_MESSAGE(HANDLER, 13, HANDLER_LOAD_CONFIG_EXIT, 4, "LoadConfig exit: configuration loaded")
QUOR_TRACE_MESSAGE(HANDLER, 14, HANDLER_IS_SUPPORT, 4, "IsSupport: %llu bytes, result %d")
QUOR_TRACE_MESSAGE(HANDLER, 15, HANDLER_CREATE_SESSION_ENTER, 4, "CreateSession entry: info %p output context %p")
QUOR_TRACE_MESSAGE(HANDLER, 16, HANDLER_CREATE_SESSION_NOT_STARTED, 2, "CreateSession refused: no host table before QuorInit")
QUOR_TRACE_MESSAGE(HANDLER, 17, HANDLER_CREATE_SESSION_NO_MEMORY, 2, "CreateSession: no memory for a session")
QUOR_TRACE_MESSAGE(HANDLER, 18, HANDLER_CREATE_SESSION_OPEN_FAILED, 2, "CreateSession: session %p not opened; destroyed")
QUOR_TRACE_MESSAGE(HANDLER, 19, HANDLER_CREATE_SESSION_EXCEPTION, 2, "CreateSession: session %p failed by an exception; destroyed")
QUOR_TRACE_MESSAGE(HANDLER, 20, HANDLER_CREATE_SESSION_EXIT, 4, "CreateSession exit: session %p")
QUOR_TRACE_MESSAGE(HANDLER, 21, HANDLER_SCAN_DATA_ENTER, 5, "ScanData entry: session %p, %u bytes, direction %d")
QUOR_TRACE_MESSAGE(HANDLER, 22, HANDLER_SCAN_DATA_NULL_CONTEXT, 2, "ScanData: null context, result -3")
QUOR_TRACE_MESSAGE(HANDLER, 23, HANDLER_SCAN_DATA_EXIT, 5, "ScanData exit: session %p, result %d")
QUOR_TRACE_MESSAGE(HANDLER, 24, HANDLER_FREE_CONTEXT, 4, "FreeContext: session %p")
QUOR_TRACE_MESSAGE(HANDLER, 25, HANDLER_EXPORT_EXCEPTION, 2, "an exception reached an export, which returns its failure value")
QUOR_TRACE_MESSAGE(HANDLER, 26, HANDLER_FREE_UNKNOWN_CONTEXT, 2, "FreeContext: %p is no live session; left alone")
QUOR_TRACE_MESSAGE(HANDLER, 27, HANDLER_NOT_SUPPORTED, 3, "IsSupport: %s, result 9")
QUOR_TRACE_MESSAGE(HANDLER, 28, HANDLER_FREE_CONTEXT_DEFERRED, 3, "FreeContext: session %p is inside its own ScanData call; freed when it returns")

// ---- Configuration ----------------------------------------------------------------------
QUOR_TRACE_MESSAGE(CONFIG, 10, CONFIG_LIMITS, 4, "ParseConfigBlock: request body %u bytes, response body %u bytes, %u header lines")
QUOR_TRACE_MESSAGE(CONFIG, 11, CONFIG_SWITCHES, 4, "ParseConfigBlock: partial response scan %u, unframed response scan %u")
QUOR_TRACE_MESSAGE(CONFIG, 12, CONFIG_MATCHER_BUILT, 4, "KeywordMatcher::Build: %u keywords over %u character classes")

// ---- Stream processor -----------------------------------------------------------------
QUOR_TRACE_MESSAGE(STREAM, 10, STREAM_CHUNK_ENTER, 5, "ProcessChunk entry: key %d direction %u, %u bytes")
QUOR_TRACE_MESSAGE(STREAM, 11, STREAM_CHUNK_EMPTY, 2, "ProcessChunk: no data (%u bytes), status 7")
QUOR_TRACE_MESSAGE(STREAM, 12, STREAM_CHUNK_NO_TRANSACTION, 2, "ProcessChunk: no transaction for key %d direction %u (table %d), status 1")
QUOR_TRACE_MESSAGE(STREAM, 13, STREAM_CHUNK_EXIT, 5, "ProcessChunk exit: status %u")
QUOR_TRACE_MESSAGE(STREAM, 14, STREAM_HEAD_PHASE, 5, "head phase: direction %u status %u, %u head bytes so far")
QUOR_TRACE_MESSAGE(STREAM, 15, STREAM_HEAD_COMPLETE, 4, "head complete: %u head bytes, %u header lines, framing %d")
QUOR_TRACE_MESSAGE(STREAM, 16, STREAM_HEAD_LIMIT, 3, "head over a bound: %u head bytes, %u header lines (%u kept); the rest is read, not kept")
QUOR_TRACE_MESSAGE(STREAM, 17, STREAM_HEAD_BAD_LINE, 2, "head line without a colon dropped, or a start line that is none (status 3)")
QUOR_TRACE_MESSAGE(STREAM, 18, STREAM_HEAD_LINE_REJECTED, 2, "head line with keyword %d rejected by the field store (%d)")
QUOR_TRACE_MESSAGE(STREAM, 19, STREAM_BODY_PHASE, 5, "body phase: direction %u status %u")
QUOR_TRACE_MESSAGE(STREAM, 21, STREAM_BODY_UNDETERMINED, 3, "response body length cannot be determined: status %d without framing")
QUOR_TRACE_MESSAGE(STREAM, 22, STREAM_NO_BODY, 4, "status %d without framing has no body: the response is complete")
QUOR_TRACE_MESSAGE(STREAM, 23, STREAM_READ_TO_CLOSE, 5, "status 200 without framing read until the connection closes: %u bytes so far")
QUOR_TRACE_MESSAGE(STREAM, 24, STREAM_CHUNK_SIZE, 5, "chunk size %u")
QUOR_TRACE_MESSAGE(STREAM, 25, STREAM_BODY_COMPLETE, 4, "body complete: direction %u, %u bytes")
QUOR_TRACE_MESSAGE(STREAM, 27, STREAM_DIGEST_FAILED, 2, "body digest failed (%d), status 1")
QUOR_TRACE_MESSAGE(STREAM, 28, STREAM_DIGEST_STORED, 4, "body digest stored with its message")
QUOR_TRACE_MESSAGE(STREAM, 29, STREAM_BUILD_URL, 4, "BuildUrl: scheme %u (1 https), form %u (1 origin, 2 CONNECT, 3 as sent), %u bytes")
QUOR_TRACE_MESSAGE(STREAM, 30, STREAM_EMPTY_LINES, 5, "%u bytes of empty lines before a start line skipped")
QUOR_TRACE_MESSAGE(STREAM, 31, STREAM_INTERIM_RESPONSE, 4, "interim response %d skipped: the final response follows")
QUOR_TRACE_MESSAGE(STREAM, 32, STREAM_NEXT_MESSAGE, 5, "direction %u: %u bytes of the chunk follow a complete message")
QUOR_TRACE_MESSAGE(STREAM, 33, STREAM_TUNNEL, 3, "status %d answers method %d: the connection leaves HTTP, inspection ends")
QUOR_TRACE_MESSAGE(STREAM, 34, STREAM_BODILESS_RESPONSE, 4, "response %d has no body, whatever its framing (answers HEAD: %u)")
QUOR_TRACE_MESSAGE(STREAM, 35, STREAM_BLANK_BEFORE_COLON, 4, "header name of %u bytes with blanks before its colon: the blanks are dropped")
QUOR_TRACE_MESSAGE(STREAM, 36, STREAM_FOLDED_LINE, 4, "a folded line continues header %d")
QUOR_TRACE_MESSAGE(STREAM, 37, STREAM_BLANK_LINE_SKIPPED, 4, "a blank-led line after the start line is skipped")
QUOR_TRACE_MESSAGE(STREAM, 38, STREAM_HEAD_BUDGET, 3, "open transactions hold %u head bytes (at most %u), or too many are open: the request is scanned, not kept")
QUOR_TRACE_MESSAGE(STREAM, 40, STREAM_SIZE_LINE_LIMIT, 3, "chunk size line of %u bytes: read as it arrived, nothing kept")
QUOR_TRACE_MESSAGE(STREAM, 41, STREAM_BODY_NOT_STORED, 2, "no memory for %u body bytes beyond %u stored: status 1")
QUOR_TRACE_MESSAGE(STREAM, 42, STREAM_TUNNEL_HTTP, 4, "the client's first %u bytes into the tunnel are HTTP: inspected as a new stream")
QUOR_TRACE_MESSAGE(STREAM, 43, STREAM_BODY_CUT, 3, "body over the limit of %u bytes: the rest is read, not kept")

// ---- Request head parsing ---------------------------------------------------------------
QUOR_TRACE_MESSAGE(REQUEST, 10, REQUEST_METHOD, 4, "request line: method %d %s")
QUOR_TRACE_MESSAGE(REQUEST, 11, REQUEST_LINE_PARSED, 4, "request line: target of %u bytes, version %u.%u")
QUOR_TRACE_MESSAGE(REQUEST, 12, REQUEST_LINE_REJECTED, 2, "request line of %u bytes without a version: no target")
QUOR_TRACE_MESSAGE(REQUEST, 13, REQUEST_STATUS_LINE, 2, "status line in the request stream rejected")
QUOR_TRACE_MESSAGE(REQUEST, 14, REQUEST_CONTENT_LENGTH, 4, "request Content-Length %u, framing %d")
QUOR_TRACE_MESSAGE(REQUEST, 15, REQUEST_CHUNKED, 4, "request Transfer-Encoding: chunked")

// ---- Session -------------------------------------------------------------------------------
QUOR_TRACE_MESSAGE(SESSION, 10, SESSION_INIT_ENTER, 4, "Init entry: session %p info %p")
QUOR_TRACE_MESSAGE(SESSION, 12, SESSION_INIT_NO_CONTEXT, 2, "Init: OpenContext gave no context")
QUOR_TRACE_MESSAGE(SESSION, 13, SESSION_INIT_NO_SCAN_DATA, 2, "Init: no memory for the scan data container; nothing will be scanned")
QUOR_TRACE_MESSAGE(SESSION, 14, SESSION_INIT_EXIT, 4, "Init exit: session %p host context %llx local port %u")
QUOR_TRACE_MESSAGE(SESSION, 15, SESSION_CLOSE, 4, "Close: session %p host context %llx")
QUOR_TRACE_MESSAGE(SESSION, 16, SESSION_CLOSE_FAILED, 2, "Close: CloseContext returned %d")
QUOR_TRACE_MESSAGE(SESSION, 17, SESSION_SCAN_DATA_ENTER, 5, "ScanData entry: %u bytes, host direction %d, stream direction %u")
QUOR_TRACE_MESSAGE(SESSION, 18, SESSION_SCAN_DATA_EXIT, 5, "ScanData exit: stream status %u, result %d")
QUOR_TRACE_MESSAGE(SESSION, 19, SESSION_HEAD_EVENT_ENTER, 5, "OnHeadEvent entry: direction %u status %u")
QUOR_TRACE_MESSAGE(SESSION, 20, SESSION_HEAD_EVENT_EXIT, 5, "OnHeadEvent exit: answer %d, result %d")
QUOR_TRACE_MESSAGE(SESSION, 21, SESSION_BODY_EVENT_ENTER, 5, "OnBodyEvent entry: direction %u status %u")
QUOR_TRACE_MESSAGE(SESSION, 22, SESSION_BODY_EVENT_EXIT, 5, "OnBodyEvent exit: answer %d, result %d")
QUOR_TRACE_MESSAGE(SESSION, 23, SESSION_INSPECTION_STOPPED, 3, "inspection stops: stream status %u in direction %u")
QUOR_TRACE_MESSAGE(SESSION, 24, SESSION_STREAM_FAILED, 2, "stream status %u in direction %u, result 20")
QUOR_TRACE_MESSAGE(SESSION, 25, SESSION_NO_SCAN_DATA, 3, "no scan data container: direction %u not scanned, result 19")
QUOR_TRACE_MESSAGE(SESSION, 26, SESSION_BUILD_RECORD_ENTER, 4, "BuildScanRecord entry: direction %u scan point %x")
QUOR_TRACE_MESSAGE(SESSION, 27, SESSION_BUILD_RECORD_NO_RECORD, 2, "BuildScanRecord: no record could be made")
QUOR_TRACE_MESSAGE(SESSION, 28, SESSION_BUILD_RECORD_EXIT, 4, "BuildScanRecord exit: %u items, flags %x")
QUOR_TRACE_MESSAGE(SESSION, 29, SESSION_SCAN_REQUEST, 4, "RequestScan: scan point %x, flags %x")
QUOR_TRACE_MESSAGE(SESSION, 30, SESSION_SCAN_VERDICT, 4, "RequestScan: verdict %d, host pending %d")
QUOR_TRACE_MESSAGE(SESSION, 31, SESSION_SCAN_NO_RECORD, 2, "RequestScan: the host handed back no record (verdict %d)")
QUOR_TRACE_MESSAGE(SESSION, 32, SESSION_APPLY_VERDICT_ENTER, 5, "ApplyVerdict entry: host direction %u verdict %d")
QUOR_TRACE_MESSAGE(SESSION, 33, SESSION_APPLY_VERDICT_EXIT, 5, "ApplyVerdict exit: result %d")
QUOR_TRACE_MESSAGE(SESSION, 34, SESSION_UNKNOWN_VERDICT, 2, "ApplyVerdict: unknown verdict %d, result 20")
QUOR_TRACE_MESSAGE(SESSION, 35, SESSION_VERDICT_STOP, 3, "verdict 4: inspection of the connection stops")
QUOR_TRACE_MESSAGE(SESSION, 36, SESSION_PRE_HEAD_SCAN, 4, "response pre-head scan: host pending %d")
QUOR_TRACE_MESSAGE(SESSION, 37, SESSION_BODY_SCAN_SKIPPED, 4, "body scan skipped at the host's request: record flags %x")
QUOR_TRACE_MESSAGE(SESSION, 38, SESSION_BODY_NOT_COPIED, 2, "ScanBodySoFar: %u body bytes not copied (%d); not scanned")
QUOR_TRACE_MESSAGE(SESSION, 39, SESSION_EARLY_BODY_SCAN, 4, "partial response body scan: %u bytes so far")
QUOR_TRACE_MESSAGE(SESSION, 41, SESSION_RESPONSE_DONE, 4, "response complete")
QUOR_TRACE_MESSAGE(SESSION, 42, SESSION_WRITE_HEAD, 4, "WriteHeadText: host direction %u, %u bytes")
QUOR_TRACE_MESSAGE(SESSION, 43, SESSION_WRITE_MESSAGE, 4, "WriteMessageText: %u bytes in %u pieces")
QUOR_TRACE_MESSAGE(SESSION, 44, SESSION_NO_OUTPUT, 3, "no output callback: %u bytes not written")
QUOR_TRACE_MESSAGE(SESSION, 45, SESSION_OUTPUT_FAILED, 2, "output callback returned %d")
QUOR_TRACE_MESSAGE(SESSION, 46, SESSION_RESET, 4, "ResetConnection: local port %u remote port %u, status %u")
QUOR_TRACE_MESSAGE(SESSION, 47, SESSION_RESET_FAILED, 2, "ResetConnection failed with %u")
QUOR_TRACE_MESSAGE(SESSION, 48, SESSION_NOT_HTTP, 4, "%u bytes after the connection left HTTP: not inspected, result 9")
QUOR_TRACE_MESSAGE(SESSION, 49, SESSION_BODY_RECORD_REBUILT, 4, "the record is another message's: rebuilt for the body scan of direction %u")
QUOR_TRACE_MESSAGE(SESSION, 50, SESSION_RESULT_KEPT, 4, "result %d kept over %d: an earlier phase of the call failed")
QUOR_TRACE_MESSAGE(SESSION, 51, SESSION_REENTERED, 2, "ScanData of %u bytes from inside a callback of the same session refused: result 20")
QUOR_TRACE_MESSAGE(SESSION, 52, SESSION_STOPPED, 2, "inspection stops (%s) in direction %u: result 9")
QUOR_TRACE_MESSAGE(SESSION, 53, SESSION_ANOMALY, 3, "anomaly (%s) in direction %u: result %d")
QUOR_TRACE_MESSAGE(SESSION, 54, SESSION_STAYS_STOPPED, 5, "%u bytes after inspection stopped (%s): result 9")
QUOR_TRACE_MESSAGE(SESSION, 55, SESSION_STAYS_FAILED, 5, "%u bytes after the session lost its reading: result 20")

// ---- Library entry point -------------------------------------------------------------------
QUOR_TRACE_MESSAGE(ENTRY, 10, ENTRY_ATTACH, 4, "process attach: provider registered (status %u)")
QUOR_TRACE_MESSAGE(ENTRY, 11, ENTRY_DETACH, 4, "process detach: the provider is unregistered next")
QUOR_TRACE_MESSAGE(ENTRY, 12, ENTRY_OTHER_EVENT, 4, "library notification %u: nothing to do")
QUOR_TRACE_MESSAGE(ENTRY, 13, ENTRY_TRACE_ENABLED, 4, "tracing enabled: level %u flags %x")

// clang-format on

#undef QUOR_TRACE_PROVIDER
#undef QUOR_TRACE_MODULE
#undef QUOR_TRACE_MESSAGE
