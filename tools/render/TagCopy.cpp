#include "TagCopy.h"

#include <sndfile.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <memory>

namespace velmo_render
{
namespace
{
    enum class Kind
    {
        none,
        vorbisComments,
        id3
    };

    Kind kindOf (int format)
    {
        const int major = format & SF_FORMAT_TYPEMASK, sub = format & SF_FORMAT_SUBMASK;
        if (major == SF_FORMAT_FLAC || (major == SF_FORMAT_OGG && (sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS)))
            return Kind::vorbisComments;
        return major == SF_FORMAT_MPEG ? Kind::id3 : Kind::none;
    }

    /** A FLAC, Ogg Vorbis or Opus file with its comment block (and, for FLAC, its picture
        blocks, which TagLib keeps apart). */
    struct CommentedFile
    {
        std::unique_ptr<TagLib::File> file;
        TagLib::Ogg::XiphComment* comments = nullptr;
        TagLib::FLAC::File* flac = nullptr;

        CommentedFile (const std::string& path, int format)
        {
            const int major = format & SF_FORMAT_TYPEMASK;
            if (major == SF_FORMAT_FLAC)
            {
                auto f = std::make_unique<TagLib::FLAC::File> (path.c_str(), false);
                flac = f.get();
                comments = f->isValid() ? f->xiphComment (true) : nullptr;
                file = std::move (f);
            }
            else if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS)
            {
                auto f = std::make_unique<TagLib::Ogg::Opus::File> (path.c_str(), false);
                comments = f->isValid() ? f->tag() : nullptr;
                file = std::move (f);
            }
            else
            {
                auto f = std::make_unique<TagLib::Ogg::Vorbis::File> (path.c_str(), false);
                comments = f->isValid() ? f->tag() : nullptr;
                file = std::move (f);
            }
        }

        TagLib::List<TagLib::FLAC::Picture*> pictures()
        {
            auto list = comments->pictureList();
            if (flac != nullptr)
                list.append (flac->pictureList());
            return list;
        }

        /** A copy of picture, in the block FLAC has for pictures or among the comments. */
        void addPicture (const TagLib::FLAC::Picture& picture)
        {
            auto* copy = new TagLib::FLAC::Picture (picture.render());
            if (flac != nullptr)
                flac->addPicture (copy); // taken by the file
            else
                comments->addPicture (copy);
        }
    };

    std::string copyComments (const std::string& from, int fromFormat, const std::string& to, int toFormat)
    {
        CommentedFile in (from, fromFormat), out (to, toFormat);
        if (in.comments == nullptr || out.comments == nullptr)
            return "its tags cannot be read";
        if (in.comments->fieldListMap().isEmpty() && in.pictures().isEmpty())
            return {}; // the output as libsndfile wrote it, with none either
        out.comments->removeAllFields(); // the few libsndfile wrote
        out.comments->removeAllPictures();
        if (out.flac != nullptr)
            out.flac->removePictures();
        for (const auto& [name, values] : in.comments->fieldListMap())
            for (const auto& value : values)
                out.comments->addField (name, value, false);
        for (const auto* picture : in.pictures())
            out.addPicture (*picture);
        return out.file->save() ? std::string() : "TagLib could not save the tags";
    }

    std::string copyId3 (const std::string& from, const std::string& to)
    {
        TagLib::MPEG::File in (from.c_str(), false), out (to.c_str(), false);
        if (!in.isValid() || !out.isValid())
            return "its tags cannot be read";
        if (in.ID3v2Tag() == nullptr && in.ID3v1Tag() == nullptr)
            return {};
        auto* outTag = out.ID3v2Tag (true);
        // Never hold a copy of the tag's frame list while changing the tag: TagLib's lists
        // share their storage, and the tag's own, once made to copy it, no longer deletes
        // the frames it holds.
        while (!outTag->frameList().isEmpty())
            outTag->removeFrame (outTag->frameList().front(), true);
        auto version = TagLib::ID3v2::v4;
        if (auto* inTag = in.ID3v2Tag())
        {
            // Each frame as it is: rendered, and read back as the input's version wrote it.
            for (const auto* frame : inTag->frameList())
                if (auto* copy =
                        TagLib::ID3v2::FrameFactory::instance()->createFrame (frame->render(), inTag->header()))
                    outTag->addFrame (copy);
            version = inTag->header()->majorVersion() == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4;
        }
        int tags = TagLib::MPEG::File::ID3v2;
        if (auto* inV1 = in.ID3v1Tag())
        {
            TagLib::Tag::duplicate (inV1, out.ID3v1Tag (true), true);
            tags |= TagLib::MPEG::File::ID3v1;
        }
        return out.save (tags, TagLib::File::StripOthers, version, TagLib::File::DoNotDuplicate)
                   ? std::string()
                   : "TagLib could not save the tags";
    }
} // namespace

bool tagsCopiedWhole (int fromFormat, int toFormat)
{
    return kindOf (fromFormat) != Kind::none && kindOf (fromFormat) == kindOf (toFormat);
}

std::string copyTags (const std::string& from, int fromFormat, const std::string& to, int toFormat)
{
    if (!tagsCopiedWhole (fromFormat, toFormat))
        return "no tags of one kind";
    return kindOf (toFormat) == Kind::id3 ? copyId3 (from, to) : copyComments (from, fromFormat, to, toFormat);
}
} // namespace velmo_render
