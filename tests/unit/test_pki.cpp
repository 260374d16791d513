// The test PKI itself, checked by the openssl command line: the bundles hold
// the certificates in the order given and the chains verify.
#include <gtest/gtest.h>

#include "pki.h"
#include "test_support.h"

using namespace testing_support;
using pki::KeyType;

TEST(Pki, BundlesAndChainsAsOpensslReadsThem)
{
    TempDir dir;
    // Builds a full chain for each of three key types.
    for (KeyType type : {KeyType::rsa2048, KeyType::p521, KeyType::ed25519}) {
        auto c = pki::make_chain(type, "Pki");
        write_file(dir.file("root.der"), to_string(c.root));
        write_file(dir.file("ca.der"), to_string(c.ca));
        write_file(dir.file("ee.der"), to_string(c.ee));
        std::string pems;
        for (const char* name : {"root", "ca", "ee"}) {
            // Without -out, openssl x509 prints the PEM to stdout, which is then saved as the .pem
            // file.
            auto r = run_process({"openssl", "x509", "-inform", "DER", "-in", dir.file(std::string(name) + ".der")});
            ASSERT_EQ(r.status, 0) << r.err;
            write_file(dir.file(std::string(name) + ".pem"), r.out);
        }
        // The root is trusted and the CA is given as an untrusted intermediate. Exit status 0
        // means the chain verified.
        auto v = run_process({"openssl", "verify", "-CAfile", dir.file("root.pem"), "-untrusted", dir.file("ca.pem"),
                              dir.file("ee.pem")});
        EXPECT_EQ(v.status, 0) << v.out << v.err;

        for (bool ber : {false, true}) {
            // The order ee, root, ca is deliberately not chain order, so OpenSSL's print order
            // shows whether the bundle kept it.
            auto bundle = ber ? pki::bundle_ber({c.ee, c.root, c.ca}) : pki::bundle_der({c.ee, c.root, c.ca});
            if (ber)
                EXPECT_EQ(bundle[1], 0x80) << "indefinite length outside";
            write_file(dir.file("b.p7b"), to_string(bundle));
            auto p = run_process({"openssl", "pkcs7", "-inform", "DER", "-in", dir.file("b.p7b"), "-print_certs",
                                  "-noout"});
            ASSERT_EQ(p.status, 0) << p.err;
            // Finds each subject line's position in openssl's output. The positions must rise in
            // bundle order.
            auto ee_at = p.out.find("subject=C = GR, O = Pki Users");
            auto root_at = p.out.find("subject=C = GR, O = Pki Trust, CN = Pki Root CA");
            auto ca_at = p.out.find("subject=C = GR, O = Pki Trust, OU = Qualified");
            ASSERT_NE(ee_at, std::string::npos) << p.out;
            EXPECT_LT(ee_at, root_at);
            EXPECT_LT(root_at, ca_at);
        }
    }
}
