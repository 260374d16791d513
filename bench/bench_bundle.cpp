// Bundle parsing and the choice of certificates, next to OpenSSL's own
// d2i_PKCS7 on the same bytes; the one-line text form of a subject; and the
// outer form of 4 MiB bundle files in the shapes that cost the PEM reader most.
// Bundles are made at start from one RSA chain; the larger ones repeat its
// root and CA before it, up to the smallest bundle of at least 1 MiB.
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bundle_file.h"
#include "cert_choice.h"
#include "hostile_pem.h"
#include "name_text.h"
#include "pkcs7.h"
#include "pki.h"

namespace pki = testing_support::pki;

namespace {

constexpr std::size_t mib = 1024 * 1024;

struct Fixtures {
    pki::Chain chain = pki::make_chain(pki::KeyType::rsa2048, "Bench");
    std::map<std::int64_t, Bytes> bundles;  // by number of certificates
    std::int64_t mib_count = 0;             // certificates of the 1 MiB bundle
    Bytes subject;
    std::vector<testing_support::PemShape> pem_shapes = testing_support::hostile_pem_files(4 * mib);
    std::vector<Bytes> pem_files;

    Fixtures()
    {
        // The end entity last, as issuers send it; the filler before it.
        auto make = [&](std::int64_t n) {
            std::vector<Bytes> certs;
            for (std::int64_t i = 0; i < n - 3; ++i)
                certs.push_back(i % 2 ? chain.root : chain.ca);
            certs.push_back(chain.root);
            certs.push_back(chain.ca);
            certs.push_back(chain.ee);
            return pki::bundle_der(certs);
        };
        const std::size_t per_cert = (chain.root.size() + chain.ca.size()) / 2;
        mib_count = static_cast<std::int64_t>(mib / per_cert);
        while (make(mib_count).size() < mib)
            ++mib_count;
        for (std::int64_t n : {std::int64_t{3}, std::int64_t{48}, std::int64_t{192}, mib_count / 2, mib_count})
            bundles[n] = make(n);
        subject = pki::subject_der(chain.ee);
        for (const auto& shape : pem_shapes)
            pem_files.push_back(to_bytes(shape.text));
    }
};

const Fixtures& fixtures()
{
    static const Fixtures f;
    return f;
}

const Bytes& bundle(const benchmark::State& state) { return fixtures().bundles.at(state.range(0)); }

void ours(benchmark::State& state)
{
    const Bytes& b = bundle(state);
    for (auto _ : state) {
        auto certs = parse_bundle(b);
        if (!certs.ok()) {
            state.SkipWithError(certs.error().message.c_str());
            break;
        }
        CertChoice choice = choose_certs(*certs);
        benchmark::DoNotOptimize(choice);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
    state.SetComplexityN(static_cast<std::int64_t>(b.size()));
}

// What ours yields of each certificate: its names and public key.
void openssl(benchmark::State& state)
{
    const Bytes& b = bundle(state);
    for (auto _ : state) {
        const unsigned char* p = b.data();
        PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(b.size()));
        if (p7 == nullptr || !PKCS7_type_is_signed(p7)) {
            state.SkipWithError("d2i_PKCS7 failed");
            break;
        }
        STACK_OF(X509)* certs = p7->d.sign->cert;
        for (int i = 0; i < sk_X509_num(certs); ++i) {
            X509* x = sk_X509_value(certs, i);
            benchmark::DoNotOptimize(X509_get_subject_name(x));
            benchmark::DoNotOptimize(X509_get_issuer_name(x));
            benchmark::DoNotOptimize(X509_get0_pubkey(x));
        }
        PKCS7_free(p7);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
    state.SetComplexityN(static_cast<std::int64_t>(b.size()));
}

void name_text_ours(benchmark::State& state)
{
    const Bytes& s = fixtures().subject;
    for (auto _ : state) {
        auto text = name_text(s);
        benchmark::DoNotOptimize(text);
    }
}

// For scale: OpenSSL decoding the same Name and printing it in RFC 2253 form.
void name_text_openssl(benchmark::State& state)
{
    const Bytes& s = fixtures().subject;
    BIO* out = BIO_new(BIO_s_mem());
    for (auto _ : state) {
        const unsigned char* p = s.data();
        X509_NAME* n = d2i_X509_NAME(nullptr, &p, static_cast<long>(s.size()));
        X509_NAME_print_ex(out, n, 0, XN_FLAG_RFC2253);
        X509_NAME_free(n);
        (void)BIO_reset(out);
    }
    BIO_free(out);
}

// The file's bytes to the bundle's, as the start step takes them.
void bundle_file(benchmark::State& state)
{
    const auto i = static_cast<std::size_t>(state.range(0));
    const Bytes& file = fixtures().pem_files[i];
    for (auto _ : state) {
        auto bundle = bundle_from_file_bytes(file);
        if (bundle.has_value() != fixtures().pem_shapes[i].decodes) {
            state.SkipWithError("unexpected result");
            break;
        }
        benchmark::DoNotOptimize(bundle);
    }
    state.SetLabel(fixtures().pem_shapes[i].name);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

void sizes(benchmark::internal::Benchmark* b)
{
    for (const auto& [n, bytes] : fixtures().bundles)
        b->Arg(n);
    b->ArgName("certs")->Complexity(benchmark::oN);
}

// Registered from main: the fixtures use the PKI helpers' own statics.
void register_benchmarks()
{
    benchmark::RegisterBenchmark("bundle/ours", ours)->Apply(sizes);
    benchmark::RegisterBenchmark("bundle/openssl", openssl)->Apply(sizes);
    benchmark::RegisterBenchmark("name_text/ours", name_text_ours);
    benchmark::RegisterBenchmark("name_text/openssl_rfc2253", name_text_openssl);
    benchmark::RegisterBenchmark("bundle_file", bundle_file)
        ->DenseRange(0, static_cast<int>(fixtures().pem_files.size()) - 1)
        ->ArgName("shape")
        ->Unit(benchmark::kMillisecond);
}

// Keeps every repetition's time per iteration, so that the ratios can be
// taken from the medians.
class Reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> ns;  // run name -> real time, ns per iteration

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                ns[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)].push_back(
                    r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations));
        ConsoleReporter::ReportRuns(runs);
    }

    std::optional<double> median(const std::string& name) const
    {
        auto it = ns.find(name);
        if (it == ns.end() || it->second.empty())
            return std::nullopt;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    fixtures();  // made before any timing
    register_benchmarks();

    // Repetitions in random order, so that a change of the machine's load
    // falls on both sides alike; flags given on the command line win.
    std::vector<char*> args{argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
                              "--benchmark_min_time=0.3"};
    for (auto& d : defaults)
        args.push_back(d.data());
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nours / OpenSSL (medians of the real time, same bytes)\n");
    for (const auto& [n, bytes] : fixtures().bundles) {
        const std::string arg = "/certs:" + std::to_string(n);
        auto a = reporter.median("bundle/ours" + arg);
        auto b = reporter.median("bundle/openssl" + arg);
        if (!a || !b)
            continue;
        std::printf("  %5lld certificates, %8zu bytes: %9.1f us / %9.1f us = %.2f   (ours %.1f us per KiB)\n",
                    static_cast<long long>(n), bytes.size(), *a / 1e3, *b / 1e3, *a / *b,
                    *a / 1e3 / (static_cast<double>(bytes.size()) / 1024));
    }
    auto a = reporter.median("name_text/ours");
    auto b = reporter.median("name_text/openssl_rfc2253");
    if (a && b)
        std::printf("  name text of a subject: %.0f ns (OpenSSL's RFC 2253 print of it: %.0f ns)\n", *a, *b);

    std::printf("\nbundle files of 4 MiB, file bytes to bundle bytes (medians)\n");
    double worst = 0;
    for (std::size_t i = 0; i < fixtures().pem_shapes.size(); ++i) {
        auto t = reporter.median("bundle_file/shape:" + std::to_string(i));
        if (!t)
            continue;
        worst = std::max(worst, *t);
        std::printf("  %7.2f ms  %s\n", *t / 1e6, fixtures().pem_shapes[i].name);
    }
    if (worst > 0)
        std::printf("  worst: %.2f ms\n", worst / 1e6);
    benchmark::Shutdown();
    return 0;
}
