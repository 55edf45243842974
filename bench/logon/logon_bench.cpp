// A whole gateway conversation (logon with pre-logon, resource list, connection parameters,
// logout) against a loopback TLS gateway, measured as CPU time of the client only: the gateway
// runs on its own threads and is left out by reading this thread's CPU clock. A bare libcurl
// HTTPS GET (new handle, system trust store loaded per request) runs beside it as the baseline.
//
// Target: under 40 ms of client CPU per conversation.

#include "CurlHttpClient.h"
#include "FakeGateway.h"
#include "PugiXmlDocument.h"
#include "UEventHandlerImplBase.h"
#include "UVandrel.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <ctime>
#include <string>

namespace {

using testsupport::FakeGateway;
using testsupport::GatewayReply;
using testsupport::RecordedRequest;

double threadCpuSeconds()
{
    // This thread's own CPU clock: the gateway's threads are not counted. For example, 1 s plus
    // 250,000,000 ns reads as 1.25.
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const std::string kToken = R"(<?xml version="1.0"?><data><token>tok-1234</token></data>)";
const std::string kPrelogon = R"(<?xml version="1.0"?><data><form id="auth_form"><parameters>
  <name>client_data</name><value>cd-XYZ-01</value><name>username</name><value>u</value>
</parameters></form></data>)";
const std::string kFavorites = R"(<?xml version="1.0"?><res><favorites type="VPN">
  <favorite><name>/Common/na</name><caption>Main</caption><params>resourcename=/Common/na</params></favorite>
</favorites></res>)";
// hdlc_framing is no, so the parameters ask for fast framing.
const std::string kParams = R"(<?xml version="1.0"?><favorite><object><DNS0>10.0.0.53</DNS0>
<LAN0>10.0.0.0/255.0.0.0</LAN0><IPV4_0>1</IPV4_0><hdlc_framing>no</hdlc_framing></object></favorite>)";

GatewayReply answer(const RecordedRequest& r)
{
    // The checks run in order: query markers come before the method test, so a POST carrying
    // get_token=1 still gets the token. Any other POST is redirected to /my.policy, whose GET sets
    // the session cookie. Unmatched requests, such as the logout, get the last reply.
    if (r.has("get_token=1"))
        return GatewayReply::ok(kToken);
    if (r.has("pre_inspection="))
        return GatewayReply::ok(kPrelogon);
    if (r.method == "POST")
        return GatewayReply::redirect("/my.policy");
    if (r.path() == "/my.policy")
        return GatewayReply::ok("<html/>", {{"Set-Cookie", "ZEVIvuvuvi=sess-42; path=/"}});
    if (r.path() == "/vdesk/vpn/index.php3")
        return GatewayReply::ok(kFavorites);
    if (r.path() == "/vdesk/vpn/connect.php3")
        return GatewayReply::ok(kParams);
    return GatewayReply::ok("<html>bye</html>");
}

class Credentials : public UEventHandlerImplBase {
public:
    int getCredentials(UString& userName, UString& password) override
    {
        userName = u"alice";
        password = u"secret";
        return 0;
    }
};

struct Installed {
    Installed()
    {
        platform::setHttpClientFactory([] {
            platform::HttpClientOptions options;
            options.extraCaFile = testsupport::TestPki::instance().caFile();
            return platform::makeCurlHttpClient(options);
        });
        platform::setXmlDocumentFactory([] { return platform::makePugiXmlDocument(); });
    }
};

void BM_LogonConversation(benchmark::State& state)
{
    // Static, so the factories are installed once, on the first run of this benchmark.
    static Installed installed;
    FakeGateway gateway(answer);
    Credentials handler;
    double cpu = 0;
    for (auto _ : state) {
        const double start = threadCpuSeconds();
        // A new client for each iteration, so each conversation starts from scratch.
        UVandrel client(&handler, u"127.0.0.1", gateway.port(), u"", 0);
        UString session;
        UPropertyList favorites, params;
        // && stops at the first failing step. favParams0 holds the params of the first favourite
        // in the list.
        const bool ok = client.DoVandrelLogin(session) == 0 && client.GetVandrelFavList(favorites) == 0 &&
                        client.GetVandrelConnectionParams(favorites.getValue(u"favParams0"), params) == 0 &&
                        client.DoVandrelLogout() == 0;
        // The CPU time is added before the failure check, so a failed conversation still counts in
        // the total.
        cpu += threadCpuSeconds() - start;
        if (!ok) {
            state.SkipWithError("conversation failed");
            break;
        }
    }
    // The average per iteration in milliseconds: for example, 0.9 s over 30 iterations gives 30
    // ms.
    state.counters["client_cpu_ms"] = benchmark::Counter(cpu * 1000.0 / static_cast<double>(state.iterations()));
    // A fixed figure, not counted from the gateway's recorded requests.
    state.counters["requests"] = 8;
}
BENCHMARK(BM_LogonConversation)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

// Returning size × count tells libcurl that all the data was taken; a smaller value would abort
// the transfer.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

CURLcode addTestCa(CURL*, void* sslCtx, void* file)
{
    // Adds the test CA to the verify locations the context already has, so the default trust store
    // stays in use too.
    return SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(sslCtx), static_cast<const char*>(file), nullptr) == 1
               ? CURLE_OK
               : CURLE_SSL_CACERT_BADFILE;
}

// One HTTPS GET as a plain libcurl program makes it: a fresh handle, the system bundle plus the
// test CA loaded for the request.
void BM_BareCurlGet(benchmark::State& state)
{
    FakeGateway gateway([](const RecordedRequest&) { return GatewayReply::ok("ok"); });
    const std::string url = "https://127.0.0.1:" + std::to_string(gateway.port()) + "/";
    const std::string ca = testsupport::TestPki::instance().caFile();
    double cpu = 0;
    for (auto _ : state) {
        const double start = threadCpuSeconds();
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // An empty proxy string keeps libcurl from using any proxy, including one set in the
        // environment.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
        // A cache timeout of 0 turns off reuse of the loaded CA store, so each request loads it
        // again.
        curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &addTestCa);
        // Points at ca's buffer; ca lives until the end of the function, past every perform.
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<char*>(ca.c_str())));
        const CURLcode rc = curl_easy_perform(h);
        // Cleanup falls inside the measured span, as it does in a program that makes one request
        // per handle.
        curl_easy_cleanup(h);
        cpu += threadCpuSeconds() - start;
        if (rc != CURLE_OK) {
            state.SkipWithError(curl_easy_strerror(rc));
            break;
        }
    }
    state.counters["client_cpu_ms"] = benchmark::Counter(cpu * 1000.0 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_BareCurlGet)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

} // namespace
