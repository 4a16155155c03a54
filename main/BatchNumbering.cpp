/*
 * Produces the serial numbers and MAC addresses for each pass of a batch from counters kept in the
 * command options. One call checks the counters against their maximum and turns them into texts; a
 * second call moves them on, so the same numbers come up again until it is made. Both pick their
 * sequences through the same helper, which keeps the texts and the advance in step. A counter past
 * its maximum clears the batch flag in the options.
 */
#include "main/BatchNumbering.h"

#include <string>
#include <vector>

#include "main/ConsoleOutput.h"

namespace {

// The sequences a request uses: the one option's, or the pair's.
std::vector<NumberedOption> requested(const std::array<bool, 3>& given) {
    // The single option wins over the pair, and half a pair counts as nothing. An empty result
    // leaves the texts as they are and the pass still goes ahead.
    if (given[kOne]) return {kOne};
    if (given[kFirst] && given[kSecond]) return {kFirst, kSecond};
    return {};
}

void notice(const std::string& text) { ConsolePrint(text, g_silentMode, kColourNotice); }

void usedUp(const std::string& text, UsbCommandOptions& options) {
    ConsolePrint(text, g_silentMode, kColourError);
    options.batchProgramming = false;
}

bool setMacTexts(UsbCommandOptions& options) {
    const std::vector<NumberedOption> sequences = requested(options.macGiven);
    for (const NumberedOption which : sequences) {
        const MacSequence& sequence = options.macSequences[which];
        // The maximum itself is still used: from 5 by 2 up to 9, the passes get 5, 7 and 9, and 11
        // ends the batch. The test must come before the text is replaced, because the message
        // shows the old one.
        if (sequence.current > sequence.maximum) {
            // The text of the previous pass: the last address programmed.
            usedUp("Reached maximum MAC end offset " + options.macTexts[which], options);
            return false;
        }
        options.macTexts[which] = MacTextOf(sequence.current);
    }
    if (sequences.size() == 1) {
        // A single sequence fills every slot, so a reader of the first or second text finds the
        // same address.
        options.macTexts.fill(options.macTexts[kOne]);
        notice("MAC address to be programmed " + options.macTexts[kOne]);
    } else if (sequences.size() == 2) {
        notice("MAC address to be programmed are " + options.macTexts[kFirst] + " and " +
               options.macTexts[kSecond]);
    }
    return true;
}

bool setSerialTexts(UsbCommandOptions& options) {
    const std::vector<NumberedOption> sequences = requested(options.serialGiven);
    for (const NumberedOption which : sequences) {
        const SerialSequence& sequence = options.serialSequences[which];
        if (sequence.current > sequence.maximum) {
            usedUp("Reached max size of serial number end offset " + std::to_string(sequence.current),
                   options);
            return false;
        }
        // The number is plain decimal without padding: prefix "AB" and counter 7 give "AB7", and
        // after 9 the text grows by a digit.
        options.serialTexts[which] = sequence.prefix + std::to_string(sequence.current);
    }
    if (sequences.size() == 1) {
        options.serialTexts.fill(options.serialTexts[kOne]);
        notice("Serial Number to be programmed " + options.serialTexts[kOne]);
    } else if (sequences.size() == 2) {
        notice("Serial Number to be programmed are " + options.serialTexts[kFirst] + " and " +
               options.serialTexts[kSecond]);
    }
    return true;
}

}  // namespace

bool SetNumberedTexts(UsbCommandOptions& options, bool macCase) {
    // MAC texts come first, and when they are used up the serial texts stay untouched. In the
    // reverse case the new MAC texts have already been set and printed.
    return (!macCase || setMacTexts(options)) && setSerialTexts(options);
}

void AdvanceNumbering(UsbCommandOptions& options, bool macCase) {
    // Pass the same macCase as for the texts; otherwise the next pass would repeat its addresses.
    if (macCase) {
        for (const NumberedOption which : requested(options.macGiven)) {
            MacSequence& sequence = options.macSequences[which];
            sequence.current += static_cast<std::uint64_t>(sequence.increment);
        }
    }
    for (const NumberedOption which : requested(options.serialGiven)) {
        SerialSequence& sequence = options.serialSequences[which];
        sequence.current += sequence.increment;
    }
}
