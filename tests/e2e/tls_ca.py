"""A throw-away test CA and a server certificate for 127.0.0.1 / localhost.

    ca = make_test_ca()            # or make_test_ca(directory)
    ca.ca_cert    # path of the CA certificate (PEM): give it to the agent as SSL_CERT_FILE
    ca.cert, ca.key               # server certificate chain and its key (PEM paths)
    ca.server_context()           # ssl.SSLContext for a server, HTTP/1.1 only
    ca.server_context(alpn=["h2", "http/1.1"])

Nothing here is trusted by the system: a client trusts the server only when
it is told about ca_cert.
"""
import datetime
import ipaddress
import os
import ssl
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


class TestCA:
    def __init__(self, directory, ca_cert, cert, key):
        self.directory = directory
        self.ca_cert = ca_cert
        self.cert = cert
        self.key = key

    def server_context(self, alpn=None):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        if alpn:
            ctx.set_alpn_protocols(alpn)
        return ctx


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def make_test_ca(directory=None):
    """Writes ca.pem, server.pem and server.key into directory (a new temp dir
    when None) and returns a TestCA with their paths."""
    directory = directory or tempfile.mkdtemp(prefix="test-ca-")
    os.makedirs(directory, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=30)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = _name("node-agent test CA")
    ca = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start)
        .not_valid_after(end)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True,
                crl_sign=True, encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), False)
        .sign(ca_key, hashes.SHA256())
    )

    key = ec.generate_private_key(ec.SECP256R1())
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name("localhost"))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start)
        .not_valid_after(end)
        .add_extension(
            x509.SubjectAlternativeName(
                [
                    x509.DNSName("localhost"),
                    x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                    x509.IPAddress(ipaddress.ip_address("::1")),
                ]
            ),
            critical=False,
        )
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), False
        )
        .sign(ca_key, hashes.SHA256())
    )

    pem = serialization.Encoding.PEM
    ca_path = _write(os.path.join(directory, "ca.pem"), ca.public_bytes(pem))
    cert_path = _write(os.path.join(directory, "server.pem"), cert.public_bytes(pem))
    key_path = _write(
        os.path.join(directory, "server.key"),
        key.private_bytes(
            pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        ),
    )
    return TestCA(directory, ca_path, cert_path, key_path)


def load_test_ca(directory):
    """A TestCA over files that make_test_ca wrote earlier into directory."""
    return TestCA(
        directory,
        os.path.join(directory, "ca.pem"),
        os.path.join(directory, "server.pem"),
        os.path.join(directory, "server.key"),
    )
