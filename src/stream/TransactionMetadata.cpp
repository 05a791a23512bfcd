// The read side of the processor: facts about a transaction of the
// connection, for the scan records; without one named, the newest.
#include "frame/Trace.h"
#include "stream/HttpStreamProcessor.h"

CHttpTransaction* CHttpStreamProcessor::NewestTransaction() const {
    TransactionLookup lookup{streamKey_, STREAM_REQUEST, nullptr};
    return transactions_.FindNewest(&lookup) == TABLE_OK ? lookup.transaction : nullptr;
}

bool CHttpStreamProcessor::HasCompleteHead(uint32_t direction, int32_t streamKey) const {
    const CHttpFieldManager* fields = GetFieldManager(direction, streamKey);
    return fields != nullptr && fields->IsHeadComplete();
}

CHttpFieldManager* CHttpStreamProcessor::GetFieldManager(uint32_t direction, int32_t streamKey) const {
    TransactionLookup lookup{streamKey, direction, nullptr};
    if (transactions_.FindNewest(&lookup) != TABLE_OK) return nullptr;
    if (direction == STREAM_REQUEST) return &lookup.transaction->request;
    return &lookup.transaction->response;
}

const char* CHttpStreamProcessor::GetRequestTarget() const {
    const CHttpTransaction* t = NewestTransaction();
    return t != nullptr ? t->request.GetRequestTarget() : nullptr;
}

HttpMethodId CHttpStreamProcessor::QueryMethodId() const {
    const CHttpTransaction* t = NewestTransaction();
    return t != nullptr ? t->request.GetHttpMethod() : HTTP_METHOD_NONE;
}

std::string_view CHttpStreamProcessor::MethodName(const CHttpTransaction* t) {
    if (t == nullptr) return {};
    return t->request.MethodText();
}

MessageFacts CHttpStreamProcessor::Facts(const CHttpTransaction& t, StreamDirection direction) {
    const bool request = direction == STREAM_REQUEST;
    return MessageFacts{
        MethodName(&t),        request ? t.request.RequestLine() : t.response.StatusLine(),
        t.request.Referer(),   t.request.UserAgent(),
        t.response.Location(), request ? static_cast<const CHttpFieldManager*>(&t.request) : &t.response};
}

void CHttpStreamProcessor::QueryMethodName(std::string& out) const { out.assign(MethodName(NewestTransaction())); }

void CHttpStreamProcessor::GetRequestLine(std::string& out) const {
    const CHttpTransaction* t = NewestTransaction();
    if (t != nullptr) {
        t->request.GetRequestLine(out);
    } else {
        out.clear();
    }
}

void CHttpStreamProcessor::GetStatusLine(std::string& out) const {
    const CHttpTransaction* t = NewestTransaction();
    if (t != nullptr) {
        t->response.GetStatusLine(out);
    } else {
        out.clear();
    }
}

void CHttpStreamProcessor::GetLocation(std::string& out) const {
    out.clear();
    if (const CHttpTransaction* t = NewestTransaction()) t->response.GetLocation(out);
}

void CHttpStreamProcessor::GetHost(std::string& out) const {
    out.clear();
    if (const CHttpTransaction* t = NewestTransaction()) t->request.GetHost(out);
}

void CHttpStreamProcessor::GetReferer(std::string& out) const {
    out.clear();
    if (const CHttpTransaction* t = NewestTransaction()) t->request.GetReferer(out);
}

void CHttpStreamProcessor::GetUserAgent(std::string& out) const {
    out.clear();
    if (const CHttpTransaction* t = NewestTransaction()) t->request.GetUserAgent(out);
}

void CHttpStreamProcessor::GetRequestHeaderLines(std::vector<std::string>& out) const {
    if (const CHttpTransaction* t = NewestTransaction()) t->request.GetHeaderLines(out);
}

void CHttpStreamProcessor::GetResponseHeaderLines(std::vector<std::string>& out) const {
    if (const CHttpTransaction* t = NewestTransaction()) t->response.GetHeaderLines(out);
}

void CHttpStreamProcessor::BuildUrl(std::string& out) const { BuildUrl(NewestTransaction(), out); }

void CHttpStreamProcessor::BuildUrl(const CHttpTransaction* t, std::string& out) const {
    // Read in place: no copies.
    const char* targetText = t != nullptr ? t->request.GetRequestTarget() : nullptr;
    const std::string_view target = targetText != nullptr ? targetText : "";
    const std::string_view scheme = scheme_ == 1 ? "https://" : "http://";
    enum UrlForm : uint32_t { URL_ORIGIN = 1, URL_AUTHORITY = 2, URL_AS_SENT = 3 };
    const UrlForm form = ((!target.empty() && target[0] == '/') || target == "*")              ? URL_ORIGIN
                         : (t != nullptr && t->request.GetHttpMethod() == HTTP_METHOD_CONNECT) ? URL_AUTHORITY
                                                                                               : URL_AS_SENT;
    if (form == URL_ORIGIN) {
        out.assign(scheme).append(t->request.Host());
        if (target != "*") out.append(target);
    } else if (form == URL_AUTHORITY) {
        out.assign(scheme).append(target);
    } else {
        out.assign(target);
    }
    QTRACE(STREAM_BUILD_URL, TraceU32(scheme_ == 1 ? 1 : 0), TraceU32(form),
           TraceU32(static_cast<uint32_t>(out.size())));
}
