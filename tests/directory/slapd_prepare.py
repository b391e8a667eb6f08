#!/usr/bin/python3
"""Prepares a test slapd: a self-signed certificate, a cn=config made with slapadd -n0 (a small
directory-like schema, the memberof overlay on the class "group") and the base entries as
base.ldif. Used by the C++ directory tests and the browser test.

usage: slapd_prepare.py DIR [CN]
"""
import os
import subprocess
import sys

SUFFIX = "dc=example,dc=org"
ROOTDN = "cn=admin,dc=example,dc=org"
ROOTPW = "root-secret"
BINDDN = "cn=svc-dodive-ldap,ou=Service,dc=example,dc=org"
BINDPW = "svc-Pass-2026!"
GROUPDN = "cn=ZERV-Zugang,ou=Groups,dc=example,dc=org"

CONFIG = """dn: cn=config
objectClass: olcGlobal
cn: config
olcPidFile: {dir}/slapd.pid
olcTLSCertificateFile: {dir}/cert.pem
olcTLSCertificateKeyFile: {dir}/key.pem
olcSizeLimit: 100000

dn: cn=module{{0}},cn=config
objectClass: olcModuleList
cn: module{{0}}
olcModulePath: /usr/lib/ldap
olcModuleLoad: back_mdb
olcModuleLoad: memberof

dn: cn=schema,cn=config
objectClass: olcSchemaConfig
cn: schema

include: file:///etc/ldap/schema/core.ldif
include: file:///etc/ldap/schema/cosine.ldif
include: file:///etc/ldap/schema/inetorgperson.ldif

dn: cn=directorylike,cn=schema,cn=config
objectClass: olcSchemaConfig
cn: directorylike
olcAttributeTypes: ( 1.3.6.1.4.1.55555.1.1 NAME 'objectGUID' EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
olcAttributeTypes: ( 1.3.6.1.4.1.55555.1.2 NAME 'objectCategory' EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
olcAttributeTypes: ( 1.3.6.1.4.1.55555.1.3 NAME 'userAccountControl' EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
olcAttributeTypes: ( 1.3.6.1.4.1.55555.1.4 NAME 'sAMAccountName' EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
olcAttributeTypes: ( 1.3.6.1.4.1.55555.1.5 NAME 'proxyAddresses' EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
olcAttributeTypes: ( 1.3.6.1.4.1.55555.1.6 NAME 'userPrincipalName' EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
olcObjectClasses: ( 1.3.6.1.4.1.55555.2.1 NAME 'user' SUP inetOrgPerson STRUCTURAL MAY ( objectGUID $ objectCategory $ userAccountControl $ sAMAccountName $ proxyAddresses $ userPrincipalName ) )
olcObjectClasses: ( 1.3.6.1.4.1.55555.2.2 NAME 'group' SUP top STRUCTURAL MUST cn MAY ( member $ objectGUID $ objectCategory $ sAMAccountName $ description ) )

dn: olcDatabase={{-1}}frontend,cn=config
objectClass: olcDatabaseConfig
objectClass: olcFrontendConfig
olcDatabase: {{-1}}frontend
olcSizeLimit: 100000

dn: olcDatabase={{0}}config,cn=config
objectClass: olcDatabaseConfig
olcDatabase: {{0}}config
olcAccess: {{0}}to * by * none

dn: olcDatabase={{1}}mdb,cn=config
objectClass: olcDatabaseConfig
objectClass: olcMdbConfig
olcDatabase: {{1}}mdb
olcDbDirectory: {dir}/db
olcSuffix: {suffix}
olcRootDN: {rootdn}
olcRootPW: {rootpw}
olcDbMaxSize: 1073741824
olcSizeLimit: size.soft=100000 size.hard=100000 size.pr=unlimited size.prtotal=unlimited
olcAccess: {{0}}to attrs=userPassword by anonymous auth by * none
olcAccess: {{1}}to * by * read
olcDbIndex: objectClass eq
olcDbIndex: memberOf eq

dn: olcOverlay={{0}}memberof,olcDatabase={{1}}mdb,cn=config
objectClass: olcOverlayConfig
objectClass: olcMemberOf
olcOverlay: {{0}}memberof
olcMemberOfGroupOC: group
olcMemberOfMemberAD: member
olcMemberOfMemberOfAD: memberOf
olcMemberOfDangling: ignore
"""

BASE = """dn: {suffix}
objectClass: dcObject
objectClass: organization
dc: example
o: Example

dn: ou=People,{suffix}
objectClass: organizationalUnit
ou: People

dn: ou=Groups,{suffix}
objectClass: organizationalUnit
ou: Groups

dn: ou=Service,{suffix}
objectClass: organizationalUnit
ou: Service

dn: {binddn}
objectClass: person
cn: svc-dodive-ldap
sn: svc
userPassword: {bindpw}

dn: {groupdn}
objectClass: group
cn: ZERV-Zugang
objectCategory: group
sAMAccountName: ZERV-Zugang
"""


def main():
    d = os.path.abspath(sys.argv[1])
    cn = sys.argv[2] if len(sys.argv) > 2 else "dc.example.org"
    os.makedirs(os.path.join(d, "config"), exist_ok=True)
    os.makedirs(os.path.join(d, "db"), exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", os.path.join(d, "key.pem"), "-out", os.path.join(d, "cert.pem"),
                    "-days", "30", "-subj", "/CN=" + cn], check=True, capture_output=True)
    with open(os.path.join(d, "config.ldif"), "w") as f:
        f.write(CONFIG.format(dir=d, suffix=SUFFIX, rootdn=ROOTDN, rootpw=ROOTPW))
    with open(os.path.join(d, "base.ldif"), "w") as f:
        f.write(BASE.format(suffix=SUFFIX, binddn=BINDDN, bindpw=BINDPW, groupdn=GROUPDN))
    r = subprocess.run(["slapadd", "-n0", "-F", os.path.join(d, "config"), "-l", os.path.join(d, "config.ldif")],
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stdout + r.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
