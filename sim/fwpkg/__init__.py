"""Firmware packages for the scanner, as the maker builds them, and the per-device values the
management server and the scanner share.

Modules:
  srec      - writes and reads Motorola S-record images (and the upgrade rule comment line)
  identity  - per-device key texts and firmware secrets (test derivations shared by the twins)
  package   - the image, its key block (HMACs), EUPK, package value and the zip archive
  __main__  - command line: build a package from parameters or from an S-record file
"""
