#pragma once

// The NIST CAVP AES-CBC and AES-GCM vectors as the keyforge tests read them, for all three key
// sizes. Every field of every vector is consumed; a field left over fails the test reading it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/vectors.h"

namespace aes_nist {

using testsupport::Bytes;

struct CbcVector {
  std::string where;  // file and line, for a trace
  int bits = 0;
  bool encrypt = false;
  Bytes key, iv, pt, ct;
};

// `fail` marks a decryption vector that must not authenticate; its `pt` is empty.
struct GcmVector {
  std::string where;
  Bytes key, iv, aad, pt, ct, tag;
  bool fail = false;
};

// Reads every vector of the file at `path` with `take`, which fills one vector from its block.
template <class Vector, class Take>
void read_into(std::vector<Vector>& out, const std::string& path, Take take) {
  for (testsupport::VectorBlock& v : testsupport::read_vector_file(path)) {
    Vector vec;
    vec.where = path + " line " + std::to_string(v.line());
    take(v, vec);
    EXPECT_TRUE(v.unconsumed().empty()) << vec.where;
    out.push_back(std::move(vec));
  }
}

// The CBC files of the given kinds ("MMT", "GFSbox", ...), e.g. ciphers/AES/CBC/CBCMMT128.rsp.
inline std::vector<CbcVector> cbc_vectors(const std::vector<std::string>& kinds) {
  std::vector<CbcVector> out;
  for (const std::string& kind : kinds) {
    for (int bits : {128, 192, 256}) {
      read_into(out, "ciphers/AES/CBC/CBC" + kind + std::to_string(bits) + ".rsp",
                [bits](testsupport::VectorBlock& v, CbcVector& c) {
                  c.bits = bits;
                  c.encrypt = v.section().count("ENCRYPT") != 0;
                  v.take("COUNT");
                  c.key = v.take_hex("KEY");
                  c.iv = v.take_hex("IV");
                  c.pt = v.take_hex("PLAINTEXT");
                  c.ct = v.take_hex("CIPHERTEXT");
                });
    }
  }
  return out;
}

// The encryption (gcmEncryptExtIV<bits>.rsp) or the decryption (gcmDecrypt<bits>.rsp) vectors.
inline std::vector<GcmVector> gcm_vectors(bool encrypt) {
  std::vector<GcmVector> out;
  for (int bits : {128, 192, 256}) {
    read_into(out,
              std::string("ciphers/AES/GCM/") + (encrypt ? "gcmEncryptExtIV" : "gcmDecrypt") +
                  std::to_string(bits) + ".rsp",
              [](testsupport::VectorBlock& v, GcmVector& g) {
                v.take("Count");
                g.key = v.take_hex("Key");
                g.iv = v.take_hex("IV");
                g.ct = v.take_hex("CT");
                g.aad = v.take_hex("AAD");
                g.tag = v.take_hex("Tag");
                g.fail = v.take_flag("FAIL");
                if (!g.fail) g.pt = v.take_hex("PT");
              });
  }
  return out;
}

}  // namespace aes_nist
