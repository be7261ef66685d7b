// Reading a launcher reply of 1,000 resources with 8 KiB icons into records,
// beside a bare cJSON parse and delete of the same text in the same run.
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "api/codec.h"

namespace {

// Times how long a large launcher reply takes to parse, and what turning the cJSON tree into reply
// records adds. The text is built on first use and kept in a static, so both loops read the same
// string and building it stays outside the timed iterations. The second loop deletes the tree
// before it looks at the reply, so the checked fields must not point into the tree.
const std::string& launcherReply()
{
    static const std::string text = [] {
        std::string icon(8192, '\0');
        // A varied pattern that is the same in every run: for i = 8, 1048 ^ 1 = 1049, and the cast
        // keeps the low byte, 25.
        for (size_t i = 0; i < icon.size(); ++i)
            icon[i] = static_cast<char>((i * 131) ^ (i >> 3));
        char* encoded = lmr::base64Encode(reinterpret_cast<const unsigned char*>(icon.data()), icon.size());
        std::string s = R"({"success":true,"status":200,"message":"OK","code":0,"count":1000,"resources":[)";
        for (int i = 0; i < 1000; ++i) {
            if (i)
                s += ",";
            s += R"({"id":"res-)" + std::to_string(i) + R"(","name":"Resource )" + std::to_string(i) +
                 R"(","description":"A launchable desktop","type":"PANOPTRA","activationState":1,"approvalPolicy":0,)"
                 R"("icon":")" + encoded +
                 R"(","iconUrl":"https://acme.lumora.invalid/icons/)" + std::to_string(i) +
                 R"(","version":"7","launchUrl":"corvane-panoptra://acme/)" + std::to_string(i) +
                 R"(","resourceDetailsPref":{"resourceHidden":false},"error":false,"needSetup":false,)"
                 R"("inProgress":false,"isPerDevice":false,"externalId":"ext-)" + std::to_string(i) +
                 R"(","poolname":"pool","panoptraBroker":"broker.acme","poolType":"AUTO","poolSource":"VC",)"
                 R"("resetAllowed":true,"protocolOverrideAllowed":false,"protocolDefault":"BLAST",)"
                 R"("protocolLevels":["BLAST","PCOIP","RDP"]})";
        }
        s += "]}";
        // Freed only after the loop, because each record repeats the same encoded icon: 10,924
        // characters for 8,192 bytes.
        free(encoded);
        return s;
    }();
    return text;
}

void BM_BareParse(benchmark::State& state)
{
    const std::string& text = launcherReply();
    for (auto _ : state) {
        cJSON* json = cJSON_ParseWithLength(text.data(), text.size());
        benchmark::DoNotOptimize(json);
        cJSON_Delete(json);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReadLauncherReply(benchmark::State& state)
{
    const std::string& text = launcherReply();
    for (auto _ : state) {
        cJSON* json = cJSON_ParseWithLength(text.data(), text.size());
        LMRRESTResponse reply;
        LMRRESTResponse_init(&reply);
        lmr::restResponseFromJson(json, &reply, LMR_RESPONSE_RESOURCES);
        cJSON_Delete(json);
        // Item 999 is the last of the 1,000 records built above, so the two counts must change
        // together. The length is that of the decoded icon, not of its base-64 text.
        if (!reply.resources.items || !reply.resources.items[999] || reply.resources.items[999]->icon.length != 8192)
            state.SkipWithError("the reply did not read");
        LMRRESTResponse_clear(&reply);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLauncherReply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
