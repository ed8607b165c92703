// Feeds arbitrary bytes to the alarm page scraper as a DVR's page and checks
// that it neither crashes nor returns more than its bounds allow, and, on
// short inputs, that it reads the same as the regular expressions whose
// rules it implements with linear scans.

#include "AlarmPageScraper.h"
#include "AlarmPageReference.h"
#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>

using namespace AlarmPageReference;

namespace {

// Longer inputs make the backtracking yardstick itself too slow.
constexpr int MaxCompared = 96;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const AlarmPage page = AlarmPageScraper::scrape(bytes);
    FUZZ_CHECK(page.inputs.size() <= 1024 && page.outputs.size() <= 1024 && page.states.size() <= 1024);
    // Inputs are numbered 1, 2, 3 ... and are on or off.
    int expectedKey = 1;
    for (auto it = page.inputs.cbegin(); it != page.inputs.cend(); ++it, ++expectedKey)
        FUZZ_CHECK(it.key() == expectedKey && (it.value() == 0 || it.value() == 1));

    const QString body = QString::fromUtf8(bytes);
    const int option = AlarmPageScraper::optionValue(body);
    if (bytes.size() <= MaxCompared) {
        const AlarmPage expected = reference(bytes);
        FUZZ_CHECK(page.inputs == expected.inputs);
        FUZZ_CHECK(page.outputs == expected.outputs);
        FUZZ_CHECK(page.states == expected.states);
        FUZZ_CHECK(option == referenceOption(body));
    }
    return 0;
}
