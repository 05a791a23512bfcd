// SPDX-License-Identifier: MIT
// Message bodies written out as files, as the host reads them from the
// reassembled stream (whatever the module's body limit kept): each named by
// the SHA-256 of what it holds, with a JSON line per file in fileinfo.json
// beside them. With decoding, a body of one gzip, deflate or br content
// coding is stored as it was before the coding, written out as it decodes;
// any other, or one whose coding breaks, is stored as sent.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "HostTypes.h"
#include "MessageTracker.h"

namespace quorhost {

class BodyExtractor : public MessageTracker::BodySink {
public:
    struct File {
        HostDirection direction = HostDirection::kToServer;
        std::string message;  // "the response 200 to GET /a"
        std::string name;     // the SHA-256, in hex: the file's name in the folder
        uint64_t size = 0;    // bytes stored
        std::string magic;
        std::string contentEncoding;
        bool decoded = false;   // the content coding was undone
        bool complete = false;  // else the stream ended or was lost inside the body
    };
    // describe adds the connection's fields to each JSON line.
    BodyExtractor(std::filesystem::path folder, bool decode, std::function<void(nlohmann::ordered_json&)> describe);
    ~BodyExtractor();
    BodyExtractor(const BodyExtractor&) = delete;
    BodyExtractor& operator=(const BodyExtractor&) = delete;

    void BodyBegins(HostDirection direction, const std::string& message, const std::string& contentEncoding) override;
    void BodyData(HostDirection direction, const char* data, size_t length) override;
    void BodyEnds(HostDirection direction, bool complete) override;

    // Why the folder could not be written, once it could not; empty else.
    const std::string& error() const { return error_; }

private:
    class Decoder;
    struct Output;
    struct Body;

    void Fail(const std::string& why);

    std::filesystem::path folder_;
    bool decode_;
    std::function<void(nlohmann::ordered_json&)> describe_;
    std::unique_ptr<Body> bodies_[2];
    std::string error_;
};

}  // namespace quorhost
