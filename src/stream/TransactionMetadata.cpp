// The read side of the processor: facts about the transaction a report
// carries, for the scan records.
#include "stream/HttpStreamProcessor.h"
#include "trace/Trace.h"

// Describes a transaction for a scan record, as views of its texts and as a URL put together from
// scheme, host and request target; a null transaction is accepted except by Facts, which takes a
// reference.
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

void CHttpStreamProcessor::BuildUrl(const CHttpTransaction* t, std::string& out) const {
    // Read in place: no copies.
    const char* targetText = t != nullptr ? t->request.GetRequestTarget() : nullptr;
    // A string_view must not be built from a null pointer, hence the fallback.
    const std::string_view target = targetText != nullptr ? targetText : "";
    const std::string_view scheme = scheme_ == 1 ? "https://" : "http://";
    enum UrlForm : uint32_t { URL_ORIGIN = 1, URL_AUTHORITY = 2, URL_AS_SENT = 3 };
    // Target /a gets scheme and host before it, * gives scheme and host alone, a CONNECT target
    // such as h:443 gets only the scheme, and anything else is copied unchanged.
    const UrlForm form = ((!target.empty() && target[0] == '/') || target == "*")              ? URL_ORIGIN
                         : (t != nullptr && t->request.GetHttpMethod() == HTTP_METHOD_CONNECT) ? URL_AUTHORITY
                                                                                               : URL_AS_SENT;
    if (form == URL_ORIGIN) {
        // t is not null here: the target is not empty, so it came from t.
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
