// The choice of the CA and end-entity certificates by their names.
#include <gtest/gtest.h>

#include <algorithm>

#include "cert_choice.h"

namespace {

// The certificate's der carries its own name, so a choice can be told apart.
Certificate cert(const std::string& subject, const std::string& issuer)
{
    Certificate c;
    // encoding holds the subject's bytes, so name_of shows which certificate was chosen; the cases
    // set only the subject and issuer text.
    c.encoding = Bytes(subject.begin(), subject.end());
    c.subject_text = subject;
    c.issuer_text = issuer;
    return c;
}

// An empty choice prints "none", which the tables use for no certificate.
std::string name_of(const std::optional<Certificate>& c) { return c ? to_string(c->encoding) : "none"; }

struct Case {
    const char* what;
    std::vector<Certificate> bundle;
    const char* ca;
    const char* ee;
};

// root issues itself, ca is issued by root, and ee is issued by ca.
const Certificate root = cert("CN=Root,C=GR", "CN=Root,C=GR");
const Certificate ca = cert("CN=CA,C=GR", "CN=Root,C=GR");
const Certificate ee = cert("CN=User,C=GR", "CN=CA,C=GR");

}  // namespace

TEST(CertChoice, RootCaAndEndEntityInEveryOrder)
{
    std::vector<Certificate> chain{root, ca, ee};
    // Starting sorted, next_permutation visits all 3! = 6 orders before it returns false, which
    // orders confirms.
    std::vector<int> order{0, 1, 2};
    int orders = 0;
    do {
        std::vector<Certificate> bundle;
        for (int i : order)
            bundle.push_back(chain[i]);
        auto choice = choose_certs(bundle);
        // The streamed digits, e.g. "201", name the order that failed.
        EXPECT_EQ(name_of(choice.ca_cert), "CN=CA,C=GR") << order[0] << order[1] << order[2];
        EXPECT_EQ(name_of(choice.cert), "CN=User,C=GR") << order[0] << order[1] << order[2];
        ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 6);
}

TEST(CertChoice, Table)
{
    const Certificate ca2 = cert("CN=CA2,C=GR", "CN=Root,C=GR");
    const Certificate sub_ca = cert("CN=Sub CA,C=GR", "CN=CA,C=GR");
    const Certificate ee_of_sub = cert("CN=User,C=GR", "CN=Sub CA,C=GR");
    const Certificate ee_of_root = cert("CN=Direct,C=GR", "CN=Root,C=GR");
    const Certificate other_root = cert("CN=Other Root", "CN=Other Root");
    const Certificate by_other_root = cert("CN=Other CA", "CN=Other Root");
    const Certificate empty_issuer = cert("CN=Odd", "");

    // The rows fit one rule. The first self-issued certificate names the root, and the name is
    // empty when there is none. The CA is the last other certificate issued by that name. The end
    // entity is the last certificate not issued by that name. In {ee_of_sub, root, ca, sub_ca}, ca
    // is the only CA, and sub_ca is the last one not issued by Root. In {ca, root, ca2}, both ca
    // and ca2 come from Root, so there is no end entity.
    const Case cases[] = {
        {"empty bundle", {}, "none", "none"},
        {"root only", {root}, "none", "none"},
        {"root and an end entity it issued: that one is taken for the CA", {root, ee_of_root}, "CN=Direct,C=GR",
         "none"},
        {"two CAs: the later one counts", {root, ca, ca2, ee}, "CN=CA2,C=GR", "CN=User,C=GR"},
        {"two CAs, the other order", {ca2, ee, root, ca}, "CN=CA,C=GR", "CN=User,C=GR"},
        {"root, CA1, CA2 below CA1, end entity: the later of the two", {root, ca, sub_ca, ee_of_sub}, "CN=CA,C=GR",
         "CN=User,C=GR"},
        {"the same with the end entity first", {ee_of_sub, root, ca, sub_ca}, "CN=CA,C=GR", "CN=Sub CA,C=GR"},
        {"two self-issued: the first is the root, the second neither",
         {root, other_root, by_other_root, ca, ee},
         "CN=CA,C=GR",
         "CN=User,C=GR"},
        {"the first self-issued is the root even when another follows",
         {other_root, root, ca, ee},
         "none",
         "CN=User,C=GR"},
        {"no self-issued certificate: root name empty", {ca, ee, empty_issuer}, "CN=Odd", "CN=User,C=GR"},
        {"only certificates issued by the root", {ca, root, ca2}, "CN=CA2,C=GR", "none"},
    };
    for (const auto& c : cases) {
        auto choice = choose_certs(c.bundle);
        EXPECT_EQ(name_of(choice.ca_cert), c.ca) << c.what;
        EXPECT_EQ(name_of(choice.cert), c.ee) << c.what;
    }
}
